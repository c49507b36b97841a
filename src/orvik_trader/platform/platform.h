#pragma once
// What the investor's desktop platform gives the programs and this machine lacks, behind
// small interfaces with a POSIX implementation.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::platform {

namespace fs = std::filesystem;

// ---- Advisory file lock (flock) for read-modify-write of a file two processes write.
class FileLock {
 public:
  // Locks `lock_path` (created when missing) exclusively, waiting up to `timeout`.
  // Throws orvik::Error kind "LockTimeout" when it cannot be had in time.
  explicit FileLock(const fs::path& lock_path,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};
// The lock file that guards `target` ("<target>.lock" beside it).
fs::path lock_path_for(const fs::path& target);

// ---- Named single-instance lock (the desktop platform's named mutex).
// A single-instance lock kept in a lock file the caller names rather than under a name in
// the per-user lock folder: a lock kept inside a folder is reached by every spelling of the
// folder's path (a trailing "/", "..", a symbolic link) and from every session of the user.
// The file's folder must exist.
struct LockFile {
  fs::path path;
};
class SingleInstance {
 public:
  // Tries to take the named lock; held() tells whether it was had. When it was not,
  // busy() tells that another process holds it, and error() otherwise says why the lock
  // could not be made at all (its folder or file unusable): the caller then knows
  // nothing about other instances.
  explicit SingleInstance(const std::string& name);
  explicit SingleInstance(const LockFile& file);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  bool held() const { return fd_ >= 0; }
  bool busy() const { return busy_; }
  const std::string& error() const { return error_; }

 private:
  void take(const fs::path& file);
  int fd_ = -1;
  bool busy_ = false;
  std::string error_;
};
// Whether some process holds the named lock now (the updater's OpenMutex check).
bool instance_running(const std::string& name);
// The process that holds the named lock now: its id, 0 when it is held but the holder's id
// cannot be told; none when nobody holds it.
std::optional<long> instance_holder(const std::string& name);
bool instance_running(const LockFile& file);
std::optional<long> instance_holder(const LockFile& file);
// Another process of this user by its id: whether it still runs; a polite stop request, or
// with `kill` an immediate end.
bool process_running(long pid);
void signal_process(long pid, bool kill);
// Where named locks live (a per-user runtime folder).
fs::path named_lock_dir();

// ---- Child processes: an argument list, never a shell.
struct ChildOptions {
  std::optional<fs::path> working_dir;
  // Extra or replaced environment variables for the child (the parent's are inherited).
  std::map<std::string, std::string> env;
  // Variables removed from the child's environment.
  std::vector<std::string> unset_env;
  std::optional<std::string> stdin_text;
  // Time-out; the child (and its process group) is killed when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;
};
struct ChildResult {
  int exit_code = -1;       // exit status, or -signal when killed by a signal
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
};
// Runs the command to its end (or its time-out), capturing both output streams without
// deadlock. Throws orvik::Error kind "OSError" when the program cannot be started.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// A child that runs beside the caller, its output read line by line (the window's runner).
class ChildProcess {
 public:
  using LineSink = std::function<void(const std::string& line, bool is_stderr)>;
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options, LineSink sink);
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int pid() const { return pid_; }
  bool running();
  // Waits up to `timeout` for the end; none when still running.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void terminate();  // polite stop, then kill after a grace period
  // The same with the caller's grace (the window gives its runner the time a clean exit needs).
  void terminate(std::chrono::milliseconds grace);
  void kill();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int pid_ = -1;
};
// Starts a process that outlives the caller (the update installer).
void spawn_detached(const std::vector<std::string>& argv, const ChildOptions& options = {});

// ---- Moving a file or folder (the update installer's moves).
// Renames `from` to `to` (which must not exist); across file systems, where no rename can
// do it, copies it (links copied as links, permissions kept) and then removes `from`.
// Throws std::filesystem::filesystem_error; a failed copy leaves `from` whole and removes
// what it made of `to`.
void move_path(const fs::path& from, const fs::path& to);

// ---- Known folders.
fs::path home_dir();
// The local application-data folder: $XDG_DATA_HOME or ~/.local/share here.
fs::path local_app_data();
fs::path desktop_dir();
fs::path documents_dir();

// ---- The running program's own file.
fs::path own_executable();

// ---- What the program runs on, for support: "<system>-<release>-<machine>" (for example
// "Linux-6.1.0-18-amd64-x86_64"); "unknown" when the system does not say.
std::string platform_text();

// ---- Keep the machine awake during a cycle (a logged no-op here).
class KeepAwake {
 public:
  explicit KeepAwake(std::function<void(const std::string&)> log = {});
  ~KeepAwake();
};

// ---- Native fault dump: on a fatal signal, write a short record to the file.
void install_crash_dump(const fs::path& dump_file);

// ---- Per-user secret protection (the platform's data-protection API).
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Protects `plain`; returns an opaque text that is safe to store in a settings file.
  virtual std::string protect(const std::string& plain) = 0;
  // The plain value of a protected text; throws orvik::Error "SecretError" when it cannot.
  virtual std::string unprotect(const std::string& protected_text) = 0;
};
// The store of this user: a key file readable only by the user under the local
// application-data folder.
SecretStore& user_secret_store();
// A store whose key is the file `key_file` (created on the first protect); the user's
// store is one of these, and tests use one in a temporary folder.
std::unique_ptr<SecretStore> file_secret_store(const fs::path& key_file);
// Whether a text has the protected form (a value a person typed into a file has not).
bool is_protected_text(const std::string& text);

}  // namespace orvik::platform
