// Child processes start from an argument list through posix_spawn (never a shell), in a
// process group of their own so a time-out or a stop reaches whatever they started too.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "orvik_trader/error.h"
#include "orvik_trader/platform/platform.h"

extern char** environ;

namespace orvik::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTerminateGrace = std::chrono::seconds(5);

[[noreturn]] void os_error(const std::string& what, int err) {
  throw Error(fmt::format("{}: {}", what, std::strerror(err)), "OSError");
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) os_error("cannot create a pipe", errno);
  read_end = Fd(p[0]);
  write_end = Fd(p[1]);
}

// The child's environment: the parent's, less the removed names, plus the given values.
std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    bool drop = options.env.count(name) > 0;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  Fd in, out, err;  // parent's ends; `in` is empty when the child reads /dev/null
};

Spawned spawn_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) throw Error("cannot start a child process: no program given", "OSError");
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  if (options.stdin_text) make_pipe(in_r, in_w);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group; signals back to their defaults and unblocked, whatever this
  // process ignores or blocks (a child ignoring SIGPIPE or SIGTERM would misbehave).
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid = -1;
  bool search = argv[0].find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data())
                  : ::posix_spawn(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) os_error(fmt::format("cannot start {}", argv[0]), rc);

  Spawned s;
  s.pid = pid;
  s.out = std::move(out_r);
  s.err = std::move(err_r);
  s.in = std::move(in_w);
  return s;
}

// write(2) to a pipe whose reader is gone raises SIGPIPE, which would end this process;
// the signal is held back for this thread and a pending one taken away.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

// Moves data between this process and the child's pipes until both output pipes end,
// `stop` is readable, or the deadline passes (returns false then).
bool pump(Spawned& s, std::string_view input, const std::function<void(bool, std::string_view)>& on_output,
          std::optional<Clock::time_point> deadline, int stop_fd = -1) {
  std::size_t written = 0;
  if (s.in.fd >= 0) ::fcntl(s.in.fd, F_SETFL, ::fcntl(s.in.fd, F_GETFL) | O_NONBLOCK);
  if (s.in.fd >= 0 && input.empty()) s.in.reset();
  char buf[65536];
  while (s.out.fd >= 0 || s.err.fd >= 0) {
    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, stop_i = -1;
    if (s.out.fd >= 0) fds[out_i = n++] = {s.out.fd, POLLIN, 0};
    if (s.err.fd >= 0) fds[err_i = n++] = {s.err.fd, POLLIN, 0};
    if (s.in.fd >= 0) fds[in_i = n++] = {s.in.fd, POLLOUT, 0};
    if (stop_fd >= 0) fds[stop_i = n++] = {stop_fd, POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left + 1, 1000));
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      os_error("cannot watch a child process", errno);
    }
    if (stop_i >= 0 && fds[stop_i].revents != 0) return true;
    for (int idx : {out_i, err_i}) {
      if (idx < 0 || fds[idx].revents == 0) continue;
      Fd& fd = idx == out_i ? s.out : s.err;
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        on_output(idx == err_i, std::string_view(buf, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = write_no_sigpipe(s.in.fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A child that stops reading early closes its end; the rest of the input is dropped.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) s.in.reset();
    }
  }
  return true;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

// The exit code once the child ends before the deadline; none when it is still running.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  Spawned s = spawn_child(argv, options);
  ChildResult result;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  auto collect = [&](bool is_err, std::string_view data) {
    (is_err ? result.stderr_text : result.stdout_text).append(data);
  };
  std::string_view input = options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view();
  bool in_time = pump(s, input, collect, deadline);
  // A child may close its output and run on: the deadline holds for its end too.
  if (in_time && deadline) {
    if (auto code = wait_until(s.pid, *deadline)) {
      result.exit_code = *code;
      return result;
    }
    in_time = false;
  }
  if (!in_time) {
    result.timed_out = true;
    ::kill(-s.pid, SIGKILL);
    // Whatever was written before the kill is still read; a process that left the group
    // and keeps a pipe open cannot hold us for long.
    s.in.reset();
    pump(s, {}, collect, Clock::now() + std::chrono::seconds(2));
  }
  result.exit_code = wait_blocking(s.pid);
  return result;
}

struct ChildProcess::Impl {
  Spawned spawned;
  LineSink sink;
  std::string input;
  Fd stop_r, stop_w;
  std::thread reader;

  std::mutex mutex;
  std::condition_variable cv;
  bool reader_done = false;
  std::optional<int> exit_code;

  void read_lines() {
    std::string partial[2];
    auto deliver = [&](bool is_err, std::string_view data) {
      std::string& buf = partial[is_err ? 1 : 0];
      buf.append(data);
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = buf.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        emit(line, is_err);
      }
      buf.erase(0, start);
    };
    try {
      pump(spawned, input, deliver, std::nullopt, stop_r.fd);
    } catch (...) {
      // The pipes are gone or cannot be watched; the child is still reaped by its owner.
    }
    for (int i = 0; i < 2; ++i) {
      if (!partial[i].empty()) emit(partial[i], i == 1);
    }
    std::lock_guard lock(mutex);
    reader_done = true;
    cv.notify_all();
  }

  void emit(const std::string& line, bool is_err) {
    try {
      if (sink) sink(line, is_err);
    } catch (...) {
      // A failing sink loses its line, never the reader.
    }
  }

  // Reaps the child when it has ended; the caller holds the mutex.
  bool reap_locked() {
    if (exit_code) return true;
    int status = 0;
    pid_t r = ::waitpid(spawned.pid, &status, WNOHANG);
    if (r == spawned.pid) {
      exit_code = decode_status(status);
      return true;
    }
    if (r < 0 && errno == ECHILD) {
      exit_code = -1;
      return true;
    }
    return false;
  }

  void signal_group(int sig) {
    std::lock_guard lock(mutex);
    if (!reap_locked()) ::kill(-spawned.pid, sig);  // never a reaped pid: it may be reused
  }
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options, LineSink sink)
    : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->input = options.stdin_text.value_or("");
  make_pipe(impl_->stop_r, impl_->stop_w);
  impl_->spawned = spawn_child(argv, options);
  pid_ = impl_->spawned.pid;
  impl_->reader = std::thread([impl = impl_.get()] { impl->read_lines(); });
}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->reap_locked()) ::kill(-pid_, SIGKILL);
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->exit_code) impl_->exit_code = wait_blocking(pid_);
  }
  // Output still in the pipes is delivered if it comes quickly; a descendant that escaped
  // the group and holds a pipe does not keep the destructor waiting.
  {
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return impl_->reader_done; });
  }
  char one = 1;
  (void)::write(impl_->stop_w.fd, &one, 1);
  if (impl_->reader.joinable()) impl_->reader.join();
}

bool ChildProcess::running() {
  std::lock_guard lock(impl_->mutex);
  return !impl_->reap_locked();
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  while (!impl_->reap_locked()) {
    if (Clock::now() >= deadline) return std::nullopt;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
  }
  // The end is told after the child's last lines, unless they take past the caller's time.
  impl_->cv.wait_until(lock, deadline, [&] { return impl_->reader_done; });
  return impl_->exit_code;
}

void ChildProcess::terminate() { terminate(std::chrono::duration_cast<std::chrono::milliseconds>(kTerminateGrace)); }

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  impl_->signal_group(SIGTERM);
  if (!wait_for(grace)) kill();
}

void ChildProcess::kill() { impl_->signal_group(SIGKILL); }

void spawn_detached(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) throw Error("cannot start a detached process: no program given", "OSError");
  // Everything the forked processes need is made before the fork: after it, in a process
  // with threads, only async-signal-safe calls are allowed.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  std::vector<std::string> candidates;
  if (argv[0].find('/') != std::string::npos) {
    candidates.push_back(argv[0]);
  } else {
    std::string path = options.env.count("PATH") ? options.env.at("PATH") : (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + argv[0]);
      start = end + 1;
    }
  }
  std::string workdir = options.working_dir ? options.working_dir->string() : std::string();

  Fd err_r, err_w;  // the grandchild reports a failed exec through this pipe
  make_pipe(err_r, err_w);
  pid_t mid = ::fork();
  if (mid < 0) os_error("cannot start " + argv[0], errno);
  if (mid == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    int err = 0;
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) {
      err = errno;
    } else {
      err = ENOENT;
      for (const auto& candidate : candidates) {
        ::execve(candidate.c_str(), c_args.data(), c_env.data());
        if (errno != ENOENT) err = errno;
      }
    }
    (void)::write(err_w.fd, &err, sizeof err);
    ::_exit(127);
  }
  err_w.reset();
  wait_blocking(mid);
  int err = 0;
  ssize_t n;
  while ((n = ::read(err_r.fd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) os_error("cannot start " + argv[0], err);
}

}  // namespace orvik::platform
