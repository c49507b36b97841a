/*
 * Starts the outside weekly builder as a child program and moves V1.2 on to the week folder it
 * produces. The active-week pointer file is the link between the two: its path goes to the builder
 * as an argument, and the file is read back once the builder has exited with code zero. The
 * managed positions are then carried from the current week into the new one. The same pointer can
 * also be written directly from here.
 */
#include "orvik_trader/live/earlier/v1_2_weekly_build.h"

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/live/earlier/v1_positions.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik::live::earlier {

namespace {

constexpr std::size_t OUTPUT_LINES_SHOWN = 20;
constexpr std::size_t FAILURE_DETAIL_CHARS = 1000;

fs::path v12_state_file(const fs::path& week_dir) {
  return week_dir / V1_2_SUBDIR / "state" / "managed_positions.json";
}

// Splits on line feeds, drops one carriage return per line and removes blank lines at the end
// while keeping those in between. For example, "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    start = end + 1;
  }
  while (!out.empty() && trim_view(out.back()).empty()) out.pop_back();
  return out;
}

}  // namespace

fs::path default_v12_weekly_builder() { return install_root() / "server" / V12_WEEKLY_BUILDER_SCRIPT; }
fs::path default_v12_active_week_state() { return v12_pointer_path(); }

json active_week_state_payload(const fs::path& week_dir, Clock& clock) {
  return json{{"version", "Sivra V1.2"}, {"week_dir", week_dir.string()}, {"updated_at", iso_eastern(clock.utc_now(), true)}};
}

void write_active_week_state(const fs::path& pointer_path, const fs::path& week_dir, Clock& clock) {
  if (pointer_path.has_parent_path()) fs::create_directories(pointer_path.parent_path());
  write_file_atomic(pointer_path, dump_json(active_week_state_payload(week_dir, clock), JsonStyle{2, false, false}));
}

std::optional<fs::path> maybe_copy_previous_v12_state(const fs::path& previous_week_dir, const fs::path& next_week_dir) {
  const fs::path source = v12_state_file(previous_week_dir);
  const fs::path target = v12_state_file(next_week_dir);
  std::error_code ec;
  // A book already in the next week wins, so repeating the build for the same week does not
  // replace positions saved there since. It also makes the call harmless when both folders are the
  // same.
  if (!fs::exists(source, ec) || fs::exists(target, ec)) return std::nullopt;
  // Read in full before the target folder is created, so a failed read leaves nothing behind in
  // the next week.
  const std::string text = read_file_or_throw(source);
  fs::create_directories(target.parent_path());
  write_file_atomic(target, text);
  return target;
}

fs::path run_weekly_build_v1_2(const V12WeeklyBuildOptions& options) {
  const fs::path root = options.install_root ? *options.install_root : install_root();
  const fs::path script = root / "server" / V12_WEEKLY_BUILDER_SCRIPT;
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) throw WeeklyBuildUnavailable("V1.2 weekly builder not found at " + script.string());
  std::vector<std::string> argv = {script.string(), "--active-week-state", options.active_week_state.string()};
  if (options.universe) argv.insert(argv.end(), {"--universe", options.universe->string()});
  if (options.as_of_date) argv.insert(argv.end(), {"--as-of-date", iso_date(*options.as_of_date)});
  argv.push_back("--refresh-scanner");

  orvik::say(options.status, "Launching V1.2 Friday weekly builder.");
  platform::ChildOptions child;
  child.working_dir = root;
  child.timeout = options.timeout;
  const platform::ChildResult r = platform::run_child(argv, child);
  // Tested ahead of the exit code, so a child stopped at its time limit is reported as a timeout
  // and not as an ordinary failure.
  if (r.timed_out) {
    throw Error(fmt::format("V1.2 weekly builder timed out after {} seconds and was stopped",
                            std::chrono::duration_cast<std::chrono::duration<double>>(options.timeout).count()),
                "TimeoutExpired");
  }
  const std::vector<std::string> lines = lines_of(r.stdout_text);
  // Shows the end of the output: with 50 lines it starts at index 30 and reports the last 20, and
  // with 12 lines it starts at 0.
  const std::size_t from = lines.size() > OUTPUT_LINES_SHOWN ? lines.size() - OUTPUT_LINES_SHOWN : 0;
  for (std::size_t i = from; i < lines.size(); ++i) orvik::say(options.status, "weekly-builder: " + lines[i]);
  if (r.exit_code != 0) {
    // Error output is preferred, with standard output as the substitute when it is empty. The text
    // is cut from the front, because the end of a failing program's output usually holds the
    // cause.
    const std::string& detail = r.stderr_text.empty() ? r.stdout_text : r.stderr_text;
    throw WeeklyBuildUnavailable(fmt::format("V1.2 weekly builder failed with exit code {}: {}", r.exit_code,
                                             alerts_text::utf8_suffix(detail, FAILURE_DETAIL_CHARS)));
  }
  const std::optional<fs::path> next = read_active_week_dir(options.active_week_state);
  if (!next) throw WeeklyBuildUnavailable("V1.2 weekly builder completed but did not update the active-week pointer.");
  // Runs after the pointer has been read, since the target folder is known only then. The result
  // is ignored because none simply means there was nothing to copy.
  maybe_copy_previous_v12_state(options.current_week_dir, *next);
  orvik::say(options.status, "V1.2 active week is now " + next->string() + ".");
  return *next;
}

}  // namespace orvik::live::earlier
