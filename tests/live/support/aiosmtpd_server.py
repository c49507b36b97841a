"""A real SMTP server on loopback for the mail tests: Debian's aiosmtpd with STARTTLS required
and one account, writing what it sees as JSON lines.

Run with Debian's interpreter (it carries python3-aiosmtpd):

    /usr/bin/python3 -I aiosmtpd_server.py --port 0 --cert server.pem --key server.key \
        --user bot@example.test --password s3cret --log events.jsonl

With --port 0 a free port is chosen; the first line on stdout is always the port, written once
the server answers. Every login attempt and every accepted message becomes one line of the log:

    {"event": "auth", "mechanism": "PLAIN", "login": "...", "success": true, "tls": true}
    {"event": "message", "mail_from": "...", "rcpt_tos": [...], "tls": true, "login": "...",
     "content": "..."}

It runs until SIGTERM or SIGINT, until stdin ends when stdin is a pipe, or until the process
that started it is gone (so a crashed test program leaves no server behind).
"""

import argparse
import json
import os
import signal
import ssl
import stat
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

# aiosmtpd warns about its own internals (login_data); nothing a test can act on.
warnings.filterwarnings("ignore", category=DeprecationWarning)

MECHANISMS = ("PLAIN", "LOGIN")


class EventLog:
    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()
        open(path, "a", encoding="utf-8").close()

    def write(self, record):
        line = json.dumps(record, ensure_ascii=True) + "\n"
        with self._lock, open(self._path, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()
            os.fsync(f.fileno())


def session_login(session):
    data = session.auth_data
    if session.authenticated and isinstance(data, LoginPassword):
        return data.login.decode("utf-8", "replace")
    return None


class Authenticator:
    def __init__(self, user, password, log):
        self._user = user.encode("utf-8")
        self._password = password.encode("utf-8")
        self._log = log

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (
            isinstance(auth_data, LoginPassword)
            and auth_data.login == self._user
            and auth_data.password == self._password
        )
        login = auth_data.login.decode("utf-8", "replace") if isinstance(auth_data, LoginPassword) else None
        self._log.write(
            {"event": "auth", "mechanism": mechanism, "login": login, "success": ok, "tls": session.ssl is not None}
        )
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


class Recorder:
    def __init__(self, log):
        self._log = log

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content or envelope.content
        if isinstance(content, bytes):
            content = content.decode("utf-8", "surrogateescape")
        self._log.write(
            {
                "event": "message",
                "mail_from": envelope.mail_from,
                "rcpt_tos": list(envelope.rcpt_tos),
                "tls": session.ssl is not None,
                "login": session_login(session),
                "content": content,
            }
        )
        return "250 OK"


class LoopbackController(Controller):
    """Binds first, then learns the port, so port 0 works (the stock controller would try to
    reach port 0 to see that the server answers)."""

    def _create_server(self):
        async def bind():
            server = await self.loop.create_server(
                self._factory_invoker, host=self.hostname, port=self.port, ssl=self.ssl_context
            )
            self.port = server.sockets[0].getsockname()[1]
            return server

        return bind()


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert", required=True, help="server certificate (PEM)")
    p.add_argument("--key", required=True, help="server private key (PEM)")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--log", required=True, help="JSON lines file for logins and messages")
    p.add_argument("--only-mechanism", choices=MECHANISMS, help="offer this AUTH mechanism alone")
    p.add_argument("--no-starttls", action="store_true", help="offer no STARTTLS (and so no AUTH)")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    if args.host not in ("127.0.0.1", "localhost", "::1") and not args.host.startswith("127."):
        sys.exit("aiosmtpd_server: listens on loopback only")
    log = EventLog(args.log)

    tls = None
    if not args.no_starttls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.minimum_version = ssl.TLSVersion.TLSv1_2
        tls.load_cert_chain(args.cert, args.key)

    excluded = [m for m in MECHANISMS if args.only_mechanism and m != args.only_mechanism]
    controller = LoopbackController(
        Recorder(log),
        hostname=args.host,
        port=args.port,
        server_hostname="localhost",
        tls_context=tls,
        require_starttls=tls is not None,
        auth_require_tls=True,
        authenticator=Authenticator(args.user, args.password, log),
        auth_exclude_mechanism=excluded,
    )

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    mode = os.fstat(sys.stdin.fileno()).st_mode if not sys.stdin.closed else 0
    if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode):
        def watch_stdin():
            while sys.stdin.buffer.read1(65536):
                pass
            stop.set()

        threading.Thread(target=watch_stdin, daemon=True).start()

    controller.start()
    try:
        print(controller.port, flush=True)
        parent = os.getppid()
        while not stop.wait(0.25):
            if os.getppid() != parent:
                break
    finally:
        controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
