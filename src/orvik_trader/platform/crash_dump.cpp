#include <atomic>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "orvik_trader/platform/platform.h"

namespace orvik::platform {

namespace {

std::atomic<int> g_dump_fd{-1};
std::once_flag g_handlers_once;
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Everything below runs inside a signal handler: write(2) and stack buffers only.
void put(int fd, const char* text) {
  std::size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text += n;
    len -= static_cast<std::size_t>(n);
  }
}

void put_number(int fd, long value) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = '\0';
  bool neg = value < 0;
  unsigned long v = neg ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (neg) *--p = '-';
  put(fd, p);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGILL: return "SIGILL (illegal instruction)";
    default: return "fatal signal";
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  int saved_errno = errno;
  int fd = g_dump_fd.load();
  if (fd >= 0) {
    put(fd, "Fatal native fault: ");
    put(fd, signal_name(sig));
    put(fd, ", signal ");
    put_number(fd, sig);
    put(fd, ", pid ");
    put_number(fd, ::getpid());
    if (info != nullptr && (sig == SIGSEGV || sig == SIGBUS)) {
      put(fd, ", address 0x");
      char hex[2 * sizeof(void*) + 1];
      auto a = reinterpret_cast<std::uintptr_t>(info->si_addr);
      for (int i = static_cast<int>(sizeof hex) - 2; i >= 0; --i) {
        hex[i] = "0123456789abcdef"[a & 0xf];
        a >>= 4;
      }
      hex[sizeof hex - 1] = '\0';
      put(fd, hex);
    }
    put(fd, "\nStack of the faulting thread (most recent call first):\n");
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    put(fd, "--- end of native fault dump ---\n");
    ::fsync(fd);
  }
  errno = saved_errno;
  // The handler was installed to run once (SA_RESETHAND): the signal now takes its
  // default action, ending the process as it would have without us.
  ::raise(sig);
}

// A stack overflow cannot run the handler on the overflowed stack.
void install_alt_stack() {
  static std::vector<char> stack(1 << 16);
  stack_t ss{};
  ss.ss_sp = stack.data();
  ss.ss_size = stack.size();
  ::sigaltstack(&ss, nullptr);
}

}  // namespace

void install_crash_dump(const fs::path& dump_file) {
  int fd = ::open(dump_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;  // no crash record, as for any other failure of this logging path
  int old = g_dump_fd.exchange(fd);
  if (old >= 0) ::close(old);
  std::call_once(g_handlers_once, [] {
    // backtrace() loads its unwinder on first use, which must not happen in the handler.
    void* warm[2];
    ::backtrace(warm, 2);
    install_alt_stack();
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  });
}

}  // namespace orvik::platform
