#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under fuzz/corpus/<target>/ from the project's
own test data (tests/data) and small hand-made files of each form. Run again after a change
of form; the fuzzers add what they find to a copy, never here. Inputs that once found a
fault are kept beside the seeds as found_* files (this script leaves them alone)."""
import hashlib
import io
import json
import pathlib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
OUT = ROOT / "fuzz" / "corpus"


def put(target, name, data):
    path = OUT / target / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())


def frame(payload):
    return len(payload).to_bytes(4, "big") + payload


def tws():
    hello = frame(b"200\x0020260302 09:30:00 EST\x00")
    messages = {}
    for hex_file in sorted((DATA / "tws").glob("server_*.hex")):
        raw = bytes.fromhex("".join(hex_file.read_text().split()))
        version = int(hex_file.stem.rsplit("_v", 1)[1])
        messages[hex_file.stem] = (version, raw)
        put("tws_stream", hex_file.stem, bytes([version - 176]) + hello + raw)
    # One stream of every message at the top version, and a broken length at the end.
    top = b"".join(raw for v, raw in messages.values() if v == 200)
    put("tws_stream", "all_v200", bytes([200 - 176]) + hello + top)
    put("tws_stream", "bad_length", bytes([24]) + hello + b"\xff\xff\xff\xff")
    for client in sorted((DATA / "tws").glob("client_*_v200.hex"))[:6]:
        raw = bytes.fromhex("".join(client.read_text().split()))
        put("tws_stream", client.stem, bytes([24]) + hello + raw)


def csv_and_prices():
    for f in sorted((DATA / "prices").glob("*.csv")):
        # The head of each file: the fuzzer mutates small inputs far faster.
        head = b"".join(f.read_bytes().splitlines(keepends=True)[:40])
        put("csv", f.stem, head)
        put("price_files", f.stem, head)
    put("csv", "quoted", 'a,"b,c","d ""e"""\r\n1,"two\nlines",3\r\n')
    put("csv", "bom_cr", "\ufefftimestamp,close\r2026-03-02,1\r")
    put("csv", "decisions", (DATA / "decision_files" / "decisions.csv").read_bytes()[:3000])
    put("price_files", "date_column", "date,Open,High,Low,Close\n2026-02-27,1,2,0.5,1.5\n2026-03-02,1,2,0.5,\n")
    put("price_files", "watchlist", (DATA / "prices" / "watchlist.txt").read_bytes())
    chart = {"chart": {"result": [{"timestamp": [1772150400, 1772409600],
                                   "indicators": {"quote": [{"open": [1, 2], "high": [2, 3], "low": [0.5, 1],
                                                             "close": [1.5, 2.5], "volume": [100, 0]}]}}]}}
    put("price_files", "chart", json.dumps(chart))


def state():
    position = {"symbol": "AAPL", "quantity": 7, "entry_date": "2026-02-27", "entry_price": "187.5",
                "zone_id": "z1", "zone_low": "180", "zone_high": "190", "zone_center": "185",
                "stop_order_id": 17, "stop_status": "confirmed", "notes": "caf\u00e9"}
    put("state_json", "book", json.dumps([position], indent=2))
    put("state_json", "book_empty", "[]")
    risk = {"day_start_equity": "100000", "week_start_equity": "99000", "week_peak_equity": "101000",
            "current_risk_mode": "normal", "week_key": "2026-03-02",
            "recent_equity": [["2026-02-27", "100000"]],
            "pending_stop_cancels": [{"symbol": "AAPL", "stop_order_id": 7, "attempts": 0, "kind": "stop"}],
            "flow_trade_cash_by_day": {"2026-02-27": {"fx_rows": 1, "total": "19"}},
            "flow_fx_ledgers": {"CAD": {"cash": "500", "rate": "0.73"}}}
    put("state_json", "risk", json.dumps(risk, indent=2))
    put("state_json", "pointer", json.dumps({"version": "1.4", "week_dir": "/data/weeks/2026-03-02"}))
    put("state_json", "controls", json.dumps({"entries_paused": True, "pause_reason": "STOP TRADING",
                                              "flatten_requested": False, "paused_at": "2026-03-02T09:31:00-05:00"}))
    put("state_json", "runtime", json.dumps({"account": "DU123456", "last_summary_date": "2026-03-02",
                                             "updated_at": "2026-03-02T16:05:00-05:00"}))
    put("state_json", "torn", json.dumps([position])[:57])


def members_zip(members, manifest=None, extra=()):
    buf = io.BytesIO()
    entries = list(members) + list(extra) + ([("manifest.json", manifest)] if manifest is not None else [])
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries:
            # A fixed time, so the seeds come out the same on every run.
            z.writestr(zipfile.ZipInfo(name, date_time=(2026, 2, 28, 12, 0, 0)), data, zipfile.ZIP_DEFLATED)
    return buf.getvalue()


def bundles():
    members = [("Tickers.txt", b"AAPL\nMSFT\n"), ("splits_window.json", b'{"splits": []}'),
               ("01_active_watchlist/paper_trade_symbols_active_STRICT.txt", b"AAPL\n"),
               ("07_regime_data/qqq_5y_1d_regular_hours.csv", b"date,close\n2026-02-27,500\n")]
    manifest = {"schema": 1, "week_monday": "2026-03-02", "source_friday": "2026-02-27",
                "built_at": "2026-02-28T12:00:00.000000+00:00", "publisher": "seed",
                "min_client_version": "0.1.0",
                "files": [{"path": n, "sha256": hashlib.sha256(d).hexdigest(), "size": len(d)} for n, d in members]}
    text = json.dumps(manifest, indent=1)
    put("bundle", "week", members_zip(members, text))
    put("bundle", "unlisted", members_zip(members, text, [("notes.txt", b"x")]))
    put("bundle", "hostile", members_zip([("../escape.txt", b"x"), ("/abs.txt", b"y"), ("a\\b.txt", b"z")]))
    put("bundle", "build", members_zip([("OrvikTrader-9.9.9/OrvikTrader", b"#!/bin/sh\n"),
                                        ("OrvikTrader-9.9.9/lib/readme.txt", b"r")]))


def update():
    manifest = {"schema": 1, "product": "orvik-trader", "version": "0.3.0", "url": "https://example.invalid/b.zip",
                "sha256": "ab" * 32, "size": 1234, "min_version": "0.2.0", "kill_switch": False,
                "kill_message": "", "notes": "notes", "published_at": "2026-03-02T12:00:00+00:00"}
    put("update_manifest", "manifest", json.dumps(manifest, indent=1))
    put("update_manifest", "kill", json.dumps(dict(manifest, kill_switch="entries_off",
                                                    published_at="2026-03-02T12:00:00")))
    put("update_manifest", "pending", json.dumps({"version": "0.3.0", "staged_dir": "/x", "sha256": "ab" * 32}))
    put("update_manifest", "marker", json.dumps({"sha256": "a" * 64, "files": 1,
                                                  "hashes": {"OrvikTrader": hashlib.sha256(b"program").hexdigest()}}))
    put("update_manifest", "signature", "A" * 86 + "==\n")


def settings():
    put("settings", "env", "# settings\nIBKR_PROFILE=tws-paper\nIBKR_PORT=7497\nALERT_LEVEL=important  # note\n"
                           "ALERT_EMAIL='investor@example.com'\nSMTP_PORT=587\nSMTP_PASSWORD=orvik-protected:v1:AAAA\n")
    put("settings", "crlf_bom", "\ufeffIBKR_PROFILE=\"gateway-live\"\r\nIBKR_ACCOUNT=U1234567\r\nBAD LINE\r\n")


if __name__ == "__main__":
    for old in OUT.glob("*/*"):
        if not old.name.startswith("found_"):
            old.unlink()
    tws()
    csv_and_prices()
    state()
    bundles()
    update()
    settings()
