/*
 * Takes an exclusive flock on a lock file in the constructor and gives it up in the destructor, so
 * the lock lasts as long as the object. A constructor that fails after opening closes the
 * descriptor before it throws, because the destructor does not run for an object that was never
 * fully built.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>

#include "orvik_trader/error.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::platform {

FileLock::FileLock(const fs::path& lock_path, std::chrono::milliseconds timeout) {
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    throw Error(fmt::format("cannot open lock file {}: {}", lock_path.string(), std::strerror(errno)), "OSError");
  }
  // flock has no time-out of its own; poll without blocking until the deadline.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd_);
      fd_ = -1;
      throw Error(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(err)), "OSError");
    }
    // The deadline is checked after a try, so a zero timeout still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd_);
  fd_ = -1;
  throw Error(fmt::format("could not lock {} within {} ms; another process holds it", lock_path.string(),
                          timeout.count()),
              "LockTimeout");
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

fs::path lock_path_for(const fs::path& target) {
  fs::path p = target;
  p += ".lock";
  return p;
}

}  // namespace orvik::platform
