#include "orvik_trader/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "orvik_trader/encoding.h"
#include "orvik_trader/error.h"

namespace orvik {

namespace {

[[noreturn]] void throw_os(std::string_view what, const fs::path& path, int err) {
  throw Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)), "OSError");
}

std::string expand_pattern(std::string_view pattern, const std::string& name) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    auto rest = pattern.substr(i);
    if (rest.starts_with("{name}")) {
      out += name;
      i += 6;
    } else if (rest.starts_with("{pid}")) {
      out += std::to_string(::getpid());
      i += 5;
    } else if (rest.starts_with("{rand}")) {
      out += random_hex8();
      i += 6;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A file system that cannot sync (some network and virtual ones) does not fail the write.
bool sync_failed(int fd) {
  if (::fsync(fd) == 0) return false;
  return errno != EINVAL && errno != ENOTSUP && errno != EROFS;
}

}  // namespace

void write_file_atomic(const fs::path& target, std::string_view content,
                       const AtomicWriteOptions& options) {
  write_file_atomic_pieces(target, [&](const PieceWriter& write) { write(content); }, options);
}

void write_file_atomic_pieces(const fs::path& target,
                              const std::function<void(const PieceWriter&)>& produce,
                              const AtomicWriteOptions& options) {
  if (target.filename().empty()) throw Error("cannot write " + target.string() + ": not a file name", "OSError");
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (options.make_parents) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(fmt::format("cannot create folder {}: {}", folder.string(), ec.message()), "OSError");
  }

  // Keep the permissions of the file being replaced (a settings file may be private).
  mode_t mode = 0666;
  struct stat old_st {};
  bool had_old = ::stat(target.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode);
  if (had_old) mode = old_st.st_mode & 07777;

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / expand_pattern(options.temp_pattern, target.filename().string());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) throw_os("cannot write", target, errno);
  }
  if (fd < 0) throw_os("cannot write", target, EEXIST);

  bool temp_left = true;
  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (temp_left) ::unlink(temp.c_str());
    temp_left = false;
  };
  auto fail = [&](int err) {
    discard();
    throw_os("cannot write", target, err);
  };
  if (had_old && ::fchmod(fd, mode) != 0) fail(errno);  // the umask may have narrowed it
  try {
    produce([&](std::string_view piece) {
      if (!write_all(fd, piece)) fail(errno);
    });
  } catch (...) {
    discard();
    throw;
  }
  if (sync_failed(fd)) fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0 && errno != EINTR) fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno);

  // The rename is done; syncing the folder makes it survive a power cut. Failure here
  // cannot be undone and the new content is in place, so it is not reported.
  if (options.sync_folder) sync_folder(folder);
}

void sync_folder(const fs::path& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  if (got < n) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os("cannot read", "/dev/urandom", errno);
    while (got < n) {
      ssize_t r = ::read(fd, out.data() + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        int err = r < 0 ? errno : EIO;
        ::close(fd);
        throw_os("cannot read", "/dev/urandom", err);
      }
      got += static_cast<std::size_t>(r);
    }
    ::close(fd);
  }
  return out;
}

std::string random_hex8() { return to_hex(random_bytes(4)); }

ReadResult read_file(const fs::path& path) {
  ReadResult result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a name that does not exist is missing; anything else (permissions, a file
    // where a folder should be, I/O) is unreadable and must not be taken as empty.
    if (errno == ENOENT) {
      result.outcome = ReadOutcome::Missing;
    } else {
      result.outcome = ReadOutcome::Unreadable;
      result.error = std::strerror(errno);
    }
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.outcome = ReadOutcome::Unreadable;
    result.error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd);
    return result;
  }
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.outcome = ReadOutcome::Unreadable;
      result.error = std::strerror(errno);
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  result.outcome = ReadOutcome::Ok;
  result.text = std::move(text);
  return result;
}

std::string read_file_or_throw(const fs::path& path) {
  ReadResult r = read_file(path);
  switch (r.outcome) {
    case ReadOutcome::Ok:
      return std::move(r.text);
    case ReadOutcome::Missing:
      throw Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(ENOENT)), "OSError");
    case ReadOutcome::Unreadable:
      break;
  }
  throw Error(fmt::format("cannot read {}: {}", path.string(), r.error), "OSError");
}

}  // namespace orvik
