/*
 * Keeps the operator's stop-trading and flatten switches in one JSON file and answers questions
 * about them. The readers below go through load(), which reads the file afresh, so a change made
 * by another process is seen at the next call. The two switches fail in opposite directions: doubt
 * about the file or the value pauses entries, while the same doubt leaves flatten unarmed. The
 * public writers only build a list of keys with value functions and hand it to write(), which
 * merges them into the stored object under a file lock, so keys they don't name survive.
 */
#include "orvik_trader/live/user_controls.h"

#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/json_state_file.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik::live::user_controls {

namespace fs = std::filesystem;

namespace {

enum class State { Missing, Unreadable, Object };
// The state is kept beside the object because an empty object alone cannot tell a missing file,
// which means running, from an unreadable one, which means paused.
struct Controls {
  State state = State::Missing;
  json object = json::object();
};

// Not JSON, or not an object, counts as unreadable like a file that cannot be read.
Controls load() {
  JsonObjectFile file = read_json_object_file(control_path());
  Controls out;
  out.object = std::move(file.object);
  out.state = file.state == JsonFileState::Ok        ? State::Object
              : file.state == JsonFileState::Missing ? State::Missing
                                                     : State::Unreadable;
  return out;
}

// An absent key and a null both give empty text. Other non-string values come back as compact
// JSON, so a number 5 reads as "5" rather than throwing.
std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return dump_json(*it, JsonStyle{.indent = -1});
}

// Python's repr of the values, as the not-persisted text lists them.
std::string repr(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_string()) return python_repr(value.get<std::string>());
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // The key is wrapped as a JSON string so that it goes through the same quoting as a text
      // value; nested objects recurse the same way.
      out += repr(json(it.key())) + ": " + repr(it.value());
    }
    return out + "}";
  }
  return dump_json(value, JsonStyle{.indent = -1, .ensure_ascii = false});
}

using Update = std::pair<std::string, std::function<json()>>;

// One writer: read (missing or unreadable counts as empty), apply, stamp, replace whole,
// all under the file's lock so the window and the runner never drop each other's keys.
void write(const std::vector<Update>& updates) {
  // Declared outside the try so that the error text can list the values already worked out before
  // the failure.
  json applied = json::object();
  try {
    fs::path path = control_path();
    make_folders_for(path);
    // The lock must be held before load() runs. If the read came first, another writer could
    // replace the file in between and its keys would be lost when this one writes.
    platform::FileLock lock(platform::lock_path_for(path));
    Controls current = load();
    json object = current.state == State::Object ? current.object : json::object();
    for (const auto& [key, value] : updates) {
      // Value functions run here, under the lock, so a time stamp shows when the change is applied
      // rather than when the caller asked for it.
      applied[key] = value();
      object[key] = applied[key];
    }
    object["updated_at"] = et_stamp();
    write_file_atomic(path, dump_json(object, JsonStyle{.indent = 2, .ensure_ascii = false}));
  } catch (const std::exception& e) {
    json listed = applied;
    // A failure before or during the loop leaves some keys without a value. They are worked out
    // now, so the message names every requested change and not just the first few.
    for (const auto& [key, value] : updates) {
      if (!listed.contains(key)) listed[key] = value();
    }
    throw std::runtime_error("user_controls.json was NOT persisted (" + repr(listed) + "): " +
                             describe(e));
  }
}

std::function<json()> now() {
  return [] { return json(et_stamp()); };
}
std::function<json()> value(json v) {
  return [v = std::move(v)] { return v; };
}

}  // namespace

fs::path control_path() {
  if (auto custom = env_get_trimmed("ORVIK_USER_CONTROLS")) {
    std::string p = *custom;
    // Only "~" alone or a leading "~/" is expanded: "~/x.json" becomes x.json under the home
    // folder, while "~other/x.json" is used as written.
    if (p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
      return platform::home_dir() / (p.size() > 2 ? p.substr(2) : std::string());
    }
    return p;
  }
  return state_dir() / "user_controls.json";
}

json read_controls() { return load().object; }

bool controls_unreadable() { return load().state == State::Unreadable; }

static bool paused_in(const Controls& c) {
  // Tested before the key lookup, since an unreadable file has an empty object and would otherwise
  // look like running.
  if (c.state == State::Unreadable) return true;
  auto it = c.object.find("entries_paused");
  if (it == c.object.end()) return false;
  // Only a JSON false means running: a text "false", a number or null stop new entries.
  return !(it->is_boolean() && !it->get<bool>());
}

std::string pause_reason() { return text_of(load().object, "pause_reason"); }

std::string paused_since() { return text_of(load().object, "paused_at"); }

static bool armed_in(const Controls& c) {
  if (c.state != State::Object) return false;
  auto it = c.object.find("flatten_requested");
  // Only a JSON true arms a FLATTEN that sells every position.
  return it != c.object.end() && it->is_boolean() && it->get<bool>();
}

bool entries_paused() { return paused_in(load()); }

bool flatten_requested() { return armed_in(load()); }

json flatten_request_info() {
  // One load serves all four fields, so they describe the same moment even if a writer replaces
  // the file meanwhile.
  Controls c = load();
  json info = json::object();
  info["requested"] = armed_in(c);
  info["requested_at"] = text_of(c.object, "flatten_requested_at");
  info["by"] = text_of(c.object, "flatten_by");
  auto result = c.object.find("flatten_last_result");
  info["last_result"] = result != c.object.end() && result->is_object() ? *result : json::object();
  return info;
}

void pause_entries(std::string_view reason, std::string_view by) {
  write({{"entries_paused", value(true)},
         {"pause_reason", value(std::string(reason))},
         {"paused_by", value(std::string(by))},
         {"paused_at", now()}});
}

// Leaves flatten_requested alone, so resuming doesn't disarm a flatten. On an unreadable file the
// write starts from an empty object, which makes the file usable again but drops whatever it held.
void resume_entries(std::string_view by) {
  write({{"entries_paused", value(false)},
         {"pause_reason", value("")},
         {"paused_by", value(std::string(by))},
         {"resumed_at", now()}});
}

// Arms the flatten and pauses entries in one write, so a reader can't see the flatten armed while
// new entries are still allowed.
void request_flatten(std::string_view by) {
  write({{"flatten_requested", value(true)},
         {"flatten_requested_at", now()},
         {"flatten_by", value(std::string(by))},
         {"entries_paused", value(true)},
         {"pause_reason", value("FLATTEN requested")},
         {"paused_by", value(std::string(by))},
         {"paused_at", now()}});
}

// Disarms but doesn't lift the pause that request_flatten set; entries stay stopped until
// resume_entries. A result that isn't an object, such as the default null, is stored as an empty
// object.
void clear_flatten(const json& result) {
  write({{"flatten_requested", value(false)},
         {"flatten_cleared_at", now()},
         {"flatten_last_result", value(result.is_object() ? result : json::object())}});
}

// Like clear_flatten it keeps the pause, and flatten_by now names who cancelled.
void cancel_flatten(std::string_view by) {
  write({{"flatten_requested", value(false)},
         {"flatten_cancelled_at", now()},
         {"flatten_by", value(std::string(by))}});
}

std::string summary_line() {
  try {
    Controls c = load();
    if (c.state == State::Unreadable) {
      return "USER CONTROLS FILE UNREADABLE \u2014 treating as STOP TRADING (no new entries). "
             "Press RESUME to rewrite it.";
    }
    std::vector<std::string> parts;
    if (armed_in(c)) {
      parts.push_back("FLATTEN ARMED (requested " + text_of(c.object, "flatten_requested_at") +
                      ") \u2014 will close all positions at market in the next regular session");
    }
    if (paused_in(c)) {
      parts.push_back("STOP TRADING active since " + text_of(c.object, "paused_at") +
                      " \u2014 no new positions; open positions still managed");
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
  } catch (...) {
    return "";
  }
}

}  // namespace orvik::live::user_controls
