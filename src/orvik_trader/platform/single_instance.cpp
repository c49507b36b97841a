#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>

#include "orvik_trader/platform/platform.h"

namespace orvik::platform {

namespace {

// One character for one, so distinct names stay distinct in length and place.
std::string sanitise(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok) c = '_';
  }
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  // File names are limited to 255 bytes; keep the end, where the names differ.
  if (out.size() > 200) out = out.substr(out.size() - 200);
  return out;
}

// The folder must be ours and private: in a shared /tmp another user could otherwise
// plant it and hold or fake our locks.
bool ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    errno = EPERM;
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

fs::path lock_file(const std::string& name) { return named_lock_dir() / (sanitise(name) + ".lock"); }

}  // namespace

fs::path named_lock_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / "orvik-locks";
  return fs::path("/tmp") / ("orvik-locks-" + std::to_string(::geteuid()));
}

SingleInstance::SingleInstance(const std::string& name) {
  fs::path dir = named_lock_dir();
  if (!ensure_private_dir(dir)) {
    int e = errno;
    error_ = "the lock folder " + dir.string() + " is not usable" + (e != 0 ? std::string(": ") + std::strerror(e) : "");
    return;
  }
  take(lock_file(name));
}

SingleInstance::SingleInstance(const LockFile& file) { take(file.path); }

void SingleInstance::take(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int e = errno;
    error_ = "the lock file " + file.string() + " cannot be opened: " + std::strerror(e);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      busy_ = true;
    } else {
      error_ = "the lock file " + file.string() + " cannot be locked: " + std::strerror(e);
    }
    return;
  }
  fd_ = fd;
  // The holder's process id, for a window that finds a loop it did not start: it can then
  // ask that loop to stop. A failed write only leaves the id unknown.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)written;
  }
}

SingleInstance::~SingleInstance() {
  // The file stays: removing it would let a newcomer lock a fresh file while a waiter
  // still holds the old one.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Whether process `pid` has `file` open (how the lock's holder is told from a stale id).
bool process_has_open(long pid, const fs::path& file) {
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(file, ec);
  if (ec) return false;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    const fs::path link = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec && link == target) return true;
  }
  return false;
}

std::optional<long> file_holder(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  bool held = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  } else {
    ::flock(fd, LOCK_UN);
  }
  char buffer[32] = {};
  const ssize_t got = held ? ::pread(fd, buffer, sizeof buffer - 1, 0) : 0;
  ::close(fd);
  if (!held) return std::nullopt;
  long pid = got > 0 ? std::strtol(buffer, nullptr, 10) : 0;
  // An id the holder did not write (an older program's lock file) or a process that no
  // longer has the file open is no id to signal.
  if (pid <= 0 || pid == ::getpid() || !process_has_open(pid, file)) pid = 0;
  return pid;
}

}  // namespace

std::optional<long> instance_holder(const std::string& name) { return file_holder(lock_file(name)); }
std::optional<long> instance_holder(const LockFile& file) { return file_holder(file.path); }
bool instance_running(const std::string& name) { return file_holder(lock_file(name)).has_value(); }
bool instance_running(const LockFile& file) { return file_holder(file.path).has_value(); }

bool process_running(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A process that has ended but whose parent has not collected it yet runs no more.
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string line;
  if (std::getline(stat, line)) {
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
  }
  return true;
}

void signal_process(long pid, bool kill) {
  if (pid <= 0) return;
  ::kill(static_cast<pid_t>(pid), kill ? SIGKILL : SIGTERM);
}

}  // namespace orvik::platform
