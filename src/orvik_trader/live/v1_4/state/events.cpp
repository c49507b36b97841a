#include "orvik_trader/live/v1_4/state/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>

#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/status.h"

namespace orvik::live {

namespace {

std::mutex& dispatcher_mutex() {
  static std::mutex m;
  return m;
}
EventDispatcher& dispatcher_slot() {
  static EventDispatcher d = [](std::string_view type, std::string_view message, const json& payload) {
    dispatch_event(type, message, payload);
  };
  return d;
}

void append_line(const std::filesystem::path& path, const std::string& line) {
  std::error_code folder_failure;
  std::filesystem::create_directories(path.parent_path(), folder_failure);
  // Read as well as append: the last byte tells whether the log ends in a torn line.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    // When the folder could not be made, the open only finds it missing: the folder's own
    // failure (a read-only data folder, a file in its place) is what the investor must mend.
    if (folder_failure)
      throw Error("cannot create folder '" + path.parent_path().string() + "': [Errno " +
                      std::to_string(folder_failure.value()) + "] " + folder_failure.message(),
                  "OSError");
    throw Error(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) + ": '" +
                    path.string() + "'",
                "OSError");
  }
  // A writer killed inside its write leaves a torn last line without its line end; this
  // line then starts on a line of its own rather than glued to it, where a reader would lose
  // both. (Two appenders that both see the torn end leave a blank line, never a lost one.)
  std::string text;
  text.reserve(line.size() + 1);
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    text.push_back('\n');  // a character, not `= "\n"`: GCC 12's -O3 reports a false overlap there
  }
  text += line;
  // One write per line, so lines of the runner and the window never interleave.
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) throw Error(std::string("[Errno ") + std::to_string(err) + "] " + std::strerror(err), "OSError");
}

}  // namespace

void set_event_dispatcher(EventDispatcher dispatcher) {
  std::lock_guard lock(dispatcher_mutex());
  dispatcher_slot() = std::move(dispatcher);
}

void dispatch_engine_event(std::string_view event_type, std::string_view message, const json& payload) noexcept {
  try {
    EventDispatcher d;
    {
      std::lock_guard lock(dispatcher_mutex());
      d = dispatcher_slot();
    }
    if (d) d(event_type, message, payload);
  } catch (...) {
  }
}

void emit_event_to(const std::filesystem::path& log_path, Clock& clock, std::string_view event_type,
                   std::string_view message, const json& payload) noexcept {
  std::string timestamp;
  json row = json::object();
  try {
    timestamp = iso_eastern(clock.utc_now(), true);
    row["timestamp"] = timestamp;
    row["event_type"] = std::string(event_type);
    row["message"] = std::string(message);
    if (payload.is_object())
      for (const auto& [k, v] : payload.items()) row[k] = v;
    append_line(log_path, dump_json(row, JsonStyle{-1, true, false}) + "\n");
  } catch (const std::exception& e) {
    notice("!!! GUI EVENT LOG WRITE FAILED: " + std::string(e.what()) +
           ". The bot continues; this event was NOT persisted: " + std::string(event_type) + " — " +
           std::string(message));
  } catch (...) {
  }
  try {
    json data = json::object();
    data["timestamp"] = timestamp;
    if (payload.is_object())
      for (const auto& [k, v] : payload.items()) data[k] = v;
    dispatch_engine_event(event_type, message, data);
  } catch (...) {
  }
}

namespace {

// A week folder is made by the weekly build or a bundle's install, never by a log line: an
// event of a week that is not there (a fresh data folder before its first build) is logged
// nowhere, only said on the console and dispatched.
bool logs_into_missing_week(const V13Config& config) noexcept {
  try {
    const std::filesystem::path& week = config.paths.week_dir;
    if (week.empty()) return false;
    const std::filesystem::path log = config.paths.gui_events_path.lexically_normal();
    const std::filesystem::path rel = log.lexically_relative(week.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return false;
    std::error_code ec;
    return !std::filesystem::is_directory(week, ec);
  } catch (...) {
    return false;
  }
}

}  // namespace

void emit_event(const V13Config& config, Clock& clock, std::string_view event_type, std::string_view message,
                const json& payload) noexcept {
  if (!logs_into_missing_week(config)) {
    emit_event_to(config.paths.gui_events_path, clock, event_type, message, payload);
    return;
  }
  try {
    notice(std::string(event_type) + ": " + std::string(message));
    json data = json::object();
    data["timestamp"] = iso_eastern(clock.utc_now(), true);
    if (payload.is_object())
      for (const auto& [k, v] : payload.items()) data[k] = v;
    dispatch_engine_event(event_type, message, data);
  } catch (...) {
  }
}

void emit_important_alert(const V13Config& config, Clock& clock, std::string_view message,
                          std::string_view subject) noexcept {
  try {
    json payload = {{"alert_level", "important"}};
    if (!subject.empty()) payload["alert_subject"] = std::string(subject);
    emit_event(config, clock, "risk_alert", message, payload);
  } catch (...) {
  }
}

StateAlert state_alert_for(const V13Config& config, Clock& clock) {
  return [config, &clock](const std::string& message) { emit_important_alert(config, clock, message); };
}

void dispatch_important_alert(std::string_view message) noexcept {
  try {
    dispatch_engine_event("risk_alert", message, json{{"alert_level", "important"}});
  } catch (...) {
  }
}

}  // namespace orvik::live
