#include "orvik_trader/broker/tws/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

namespace orvik::broker::tws {

namespace {

std::string os_text(int err) { return std::strerror(err); }

int timeout_ms(double seconds) {
  if (seconds < 0) return -1;
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

// Waits for `events` on fd; false on time-out. Retries on EINTR with the time left.
bool wait_for(int fd, short events, double timeout_s) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration<double>(timeout_s < 0 ? 0 : timeout_s);
  for (;;) {
    double left = timeout_s < 0 ? -1.0 : std::chrono::duration<double>(deadline - clock::now()).count();
    if (timeout_s >= 0 && left < 0) left = 0;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeout_ms(left));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw SocketError(SocketFailure::Other, "poll failed: " + os_text(errno));
  }
}

SocketFailure failure_of(int err) {
  switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
      return SocketFailure::Refused;
    case ETIMEDOUT:
      return SocketFailure::TimedOut;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return SocketFailure::Closed;
    default:
      return SocketFailure::Other;
  }
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { close(); }

Socket Socket::connect_to(const std::string& host, int port, double timeout_s) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw SocketError(SocketFailure::Refused, "cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration<double>(timeout_s);
  SocketError last(SocketFailure::Refused, "no address for " + host);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SocketError(SocketFailure::Other, "socket failed: " + os_text(errno));
      continue;
    }
    Socket sock(fd);
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      int err = errno;
      last = SocketError(failure_of(err), "connect to " + host + ":" + service + " failed: " + os_text(err));
      continue;
    }
    if (rc != 0) {
      double left = std::chrono::duration<double>(deadline - clock::now()).count();
      if (!wait_for(fd, POLLOUT, left < 0 ? 0 : left)) {
        throw SocketError(SocketFailure::TimedOut, "connect to " + host + ":" + service + " timed out");
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = SocketError(failure_of(err), "connect to " + host + ":" + service + " failed: " + os_text(err));
        continue;
      }
    }
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
  }
  throw last;
}

void Socket::send_all(std::string_view bytes) {
  if (fd_ < 0) throw SocketError(SocketFailure::Closed, "socket is closed");
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      throw SocketError(failure_of(err) == SocketFailure::Other ? SocketFailure::Closed : failure_of(err),
                        "send failed: " + os_text(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t Socket::recv_some(char* buffer, std::size_t size, double timeout_s) {
  if (fd_ < 0) throw SocketError(SocketFailure::Closed, "socket is closed");
  if (timeout_s >= 0 && !wait_for(fd_, POLLIN, timeout_s)) {
    throw SocketError(SocketFailure::TimedOut, "no data within the time-out");
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    int err = errno;
    if (err == ECONNRESET || err == ENOTCONN || err == EBADF) return 0;
    throw SocketError(failure_of(err), "recv failed: " + os_text(err));
  }
}

bool Socket::peer_closed() const noexcept {
  if (fd_ < 0) return true;
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) return false;
    if (errno == EINTR) continue;
    return errno == ECONNRESET || errno == ENOTCONN || errno == EBADF;
  }
}

void Socket::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Listener::~Listener() { close(); }

void Listener::open(int port, int backlog) {
  close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError(SocketFailure::Other, "socket failed: " + os_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    int err = errno;
    ::close(fd);
    throw SocketError(SocketFailure::Other, "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + os_text(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  fd_ = fd;
}

Socket Listener::accept(double timeout_s) {
  if (fd_ < 0) return Socket();
  try {
    if (!wait_for(fd_, POLLIN, timeout_s)) return Socket();
  } catch (const SocketError&) {
    return Socket();
  }
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Socket();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Socket(fd);
}

void Listener::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Listener::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace orvik::broker::tws
