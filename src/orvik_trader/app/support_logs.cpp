#include "orvik_trader/app/support_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/live/thread_guard.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik::app {

namespace fs = std::filesystem;
using live::service_clock;

namespace {

using ErrorKey = std::tuple<std::string, std::string, std::string, std::string>;
struct SeenError {
  long long count = 0;
  std::optional<double> last_note;
};

// Never destroyed: threads may still log while the process exits.
struct LogState {
  std::mutex lock;
  std::map<std::string, std::string> pruned_on;  // log name -> Eastern day
  std::map<ErrorKey, SeenError> seen;
  std::deque<std::exception_ptr> marked;  // error objects already written
  int traces_written = 0;
  std::optional<double> last_budget_note;
  std::set<std::string> hooks_installed;
  std::string hook_name;
  std::terminate_handler previous_terminate = nullptr;
  bool crash_armed = false;
};

LogState& state() {
  static auto* s = new LogState;
  return *s;
}

std::string eastern_day(SysTime t) { return iso_date(eastern_date(t)); }

std::string eastern_clock_time(SysTime t) {
  auto local = std::chrono::floor<std::chrono::seconds>(to_eastern(t).get_local_time());
  return date::format("%H:%M:%S", local);
}

std::string strip_line_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  return std::string(text.substr(0, end));
}

// The logs are UTF-8: a byte that starts no valid sequence becomes "?".
std::string as_utf8(std::string text) {
  if (is_valid_utf8(text)) return text;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len > 0 && i + len <= text.size() && is_valid_utf8(std::string_view(text).substr(i, len))) {
      out.append(text, i, len);
      i += len;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

bool append_raw(const fs::path& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

void prune_old_logs(const std::string& name, SysTime now) {
  std::error_code ec;
  fs::path dir = logs_dir();
  auto limit = now - std::chrono::seconds(static_cast<long long>(LOG_KEEP_DAYS) * 86400);
  std::string prefix = name + "-";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.size() < prefix.size() + 4 || file.rfind(prefix, 0) != 0 ||
        file.substr(file.size() - 4) != ".log") {
      continue;
    }
    std::error_code fe;
    auto mtime = fs::last_write_time(it->path(), fe);
    if (fe) continue;
    auto modified = std::chrono::file_clock::to_sys(mtime);
    if (modified < limit) fs::remove(it->path(), fe);
  }
}

std::string exception_kind(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return error_kind(x);
  } catch (...) {
    return "UnknownError";
  }
}

std::string exception_message(const std::exception_ptr& e, const std::string& kind) {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    }
  } catch (...) {
  }
  return "<" + kind + ": message unavailable>";
}

// The error and its chained causes, one line each (messages that hold line breaks go on
// several lines).
std::vector<std::string> trace_lines(const std::exception_ptr& e) {
  std::vector<std::string> lines;
  std::string chain = describe(e);
  std::string prefix;
  std::size_t start = 0;
  const std::string sep = " <- ";
  std::vector<std::string> parts;
  while (true) {
    auto pos = chain.find(sep, start);
    parts.push_back(chain.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + sep.size();
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string part = (i == 0 ? "" : "caused by ") + parts[i];
    std::size_t s = 0;
    while (s <= part.size()) {
      auto nl = part.find('\n', s);
      std::string line = part.substr(s, nl == std::string::npos ? std::string::npos : nl - s);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
      lines.push_back(line);
      if (nl == std::string::npos) break;
      s = nl + 1;
    }
  }
  return lines;
}

std::string version_text() {
  try {
    std::string v = program_version();
    return v.empty() ? "unknown" : v;
  } catch (...) {
    return "unknown";
  }
}

void trim_crash_record(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size <= CRASH_FILE_MAX_BYTES) return;
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(size - CRASH_FILE_KEEP_BYTES));
  std::string tail(CRASH_FILE_KEEP_BYTES, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<std::size_t>(in.gcount()));
  in.close();
  auto nl = tail.find('\n');
  tail = nl == std::string::npos ? std::string() : tail.substr(nl + 1);
  fs::path part = path;
  part += ".part";
  write_file_atomic(part, "[older entries were removed to keep this file small]\n" + tail);
  fs::rename(part, path);
}

void terminate_hook() {
  std::string name;
  std::terminate_handler previous = nullptr;
  {
    auto& s = state();
    std::lock_guard lock(s.lock);
    name = s.hook_name;
    previous = s.previous_terminate;
  }
  if (auto e = std::current_exception()) log_exception(name, e, "the process stopped", true);
  if (previous) previous();
  std::abort();
}

}  // namespace

fs::path daily_log_path(std::string_view name, std::optional<SysTime> now) {
  const SysTime when = now ? *now : service_clock().utc_now();
  return logs_dir() / (std::string(name) + "-" + eastern_day(when) + ".log");
}

bool append_log_line(std::string_view name, std::string_view text, std::optional<SysTime> now) noexcept {
  try {
    SysTime when = now ? *now : service_clock().utc_now();
    std::string day = eastern_day(when);
    std::string log_name(name);
    bool prune = false;
    {
      auto& s = state();
      std::lock_guard lock(s.lock);
      fs::path dir = logs_dir();
      fs::create_directories(dir);
      if (!append_raw(dir / (log_name + "-" + day + ".log"), as_utf8(strip_line_end(text)) + "\n")) return false;
      auto& last = s.pruned_on[log_name];
      prune = last != day;
      last = day;
    }
    if (prune) {
      try {
        prune_old_logs(log_name, service_clock().utc_now());
      } catch (...) {
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

void window_log_line(std::string_view text) noexcept {
  try {
    SysTime now = service_clock().utc_now();
    append_log_line("window", eastern_clock_time(now) + " | " + std::string(text), now);
  } catch (...) {
  }
}

bool log_exception(std::string_view name, std::exception_ptr error, std::string_view context,
                   bool fatal) noexcept {
  try {
    if (!error) return false;
    auto& s = state();
    SysTime now = service_clock().utc_now();
    double mono = service_clock().monotonic();
    std::string stamp = fmt::format("[{} ET]", eastern_clock_time(now));
    std::string kind = exception_kind(error);
    std::string message = exception_message(error, kind);
    std::string cut = message.substr(0, 200);
    std::string where;  // C++ exceptions carry no trace here

    enum class Verdict { Full, Repeated, OverBudget, Quiet } verdict = Verdict::Full;
    long long count = 0;
    {
      std::lock_guard lock(s.lock);
      for (const auto& m : s.marked) {
        if (m == error) return false;
      }
      s.marked.push_back(error);
      if (s.marked.size() > 256) s.marked.pop_front();

      if (s.seen.size() > SEEN_ERROR_TABLE_LIMIT) s.seen.clear();
      auto& seen = s.seen[ErrorKey{std::string(name), kind, cut, where}];
      count = ++seen.count;
      bool repeated = !fatal && seen.count > MAX_SAME_ERROR_TRACES;
      bool over_budget = !fatal && !repeated && s.traces_written >= MAX_TRACES_PER_PROCESS;
      if (repeated) {
        if (seen.last_note && mono - *seen.last_note < SAME_ERROR_NOTE_SECONDS) {
          verdict = Verdict::Quiet;
        } else {
          seen.last_note = mono;
          verdict = Verdict::Repeated;
        }
      } else if (over_budget) {
        if (s.last_budget_note && mono - *s.last_budget_note < SAME_ERROR_NOTE_SECONDS) {
          verdict = Verdict::Quiet;
        } else {
          s.last_budget_note = mono;
          verdict = Verdict::OverBudget;
        }
      } else {
        ++s.traces_written;
      }
    }
    if (verdict == Verdict::Quiet) return false;
    if (verdict == Verdict::Repeated) {
      append_log_line(name, fmt::format("{} same error again ({} times since this process started): {}: {}",
                                        stamp, count, kind, cut), now);
      return false;
    }
    if (verdict == Verdict::OverBudget) {
      append_log_line(name, fmt::format("{} another error (over {} traces already written by this process): {}: {}",
                                        stamp, MAX_TRACES_PER_PROCESS, kind, cut), now);
      return false;
    }
    std::string head = stamp + " ===== UNHANDLED ERROR" +
                       (context.empty() ? std::string() : " - " + std::string(context)) + " (v" +
                       version_text() + ", pid " + std::to_string(::getpid()) + ") =====";
    std::vector<std::string> lines;
    try {
      lines = trace_lines(error);
    } catch (...) {
      lines = {kind + ": " + cut + " (at " + (where.empty() ? "unknown" : where) +
               "; the trace could not be formatted)"};
    }
    // One append for the whole block: another thread's lines never land inside it.
    std::string block = head;
    for (const auto& line : lines) block += "\n" + stamp + " " + line;
    block += "\n" + stamp + " ===== end of error =====";
    bool written = append_log_line(name, block, now);
    return written;
  } catch (...) {
    return false;
  }
}

void install_crash_hooks(std::string_view name) noexcept {
  try {
    auto& s = state();
    std::string hook_name(name);
    {
      std::lock_guard lock(s.lock);
      if (!s.hooks_installed.insert(hook_name).second) return;
      s.hook_name = hook_name;
    }
    std::terminate_handler previous = std::set_terminate(terminate_hook);
    {
      std::lock_guard lock(s.lock);
      if (previous != terminate_hook) s.previous_terminate = previous;
    }
    live::set_thread_error_reporter([hook_name](const std::string& thread, std::exception_ptr e) {
      log_exception(hook_name, e, "in background thread " + (thread.empty() ? std::string("?") : thread), false);
    });
  } catch (...) {
  }
}

void arm_hard_crash_dump(std::string_view name) noexcept {
  try {
    auto& s = state();
    {
      std::lock_guard lock(s.lock);
      if (s.crash_armed) return;
      s.crash_armed = true;
    }
    fs::path dir = logs_dir();
    fs::create_directories(dir);
    fs::path path = dir / ("crash-" + std::string(name) + ".log");
    try {
      trim_crash_record(path);
    } catch (...) {
    }
    std::string start = "--- " + std::string(name) + " v" + version_text() + " started " +
                        live::et_stamp() + ", pid " + std::to_string(::getpid()) +
                        ". If this process is killed by a fault in a native library, the dump "
                        "follows this line; a dump followed by normal activity in the daily log "
                        "was an exception the system handled itself ---\n";
    if (!append_raw(path, start)) return;
    // The platform's fatal-signal dump (alternate stack, async-signal-safe writes) keeps the
    // record open for the life of the process.
    platform::install_crash_dump(path);
  } catch (...) {
  }
}

void _reset_log_state_for_tests() {
  auto& s = state();
  std::lock_guard lock(s.lock);
  s.pruned_on.clear();
  s.seen.clear();
  s.marked.clear();
  s.traces_written = 0;
  s.last_budget_note.reset();
}

}  // namespace orvik::app
