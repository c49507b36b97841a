/*
 * Swaps an installed build for a staged one, and can swap the replaced build back.
 * apply_pending_if_any checks the pending record and its stage, copies the staged runner out and
 * spawns it with the arguments for apply_update, which waits for the window to close before it
 * moves anything. apply_update and rollback both move top-level entries through Moves, so a failed
 * swap can be undone. The processes share their state on disk: the pending record, the stage with
 * its marker, and the install record that rollback and last_update_info read later.
 */
#include "orvik_trader/app/updates/install.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "orvik_trader/app/runner/loop.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/materials/bundle.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik::app::updates {
namespace {

Clock& clock_of(const InstallContext& c) { return c.clock ? *c.clock : real_clock(); }

std::string current_of(const InstallContext& c) {
  return c.current_version.empty() ? program_version() : c.current_version;
}

// Errors are dropped, so a caller that needs the path gone has to look afterwards, as apply_update
// does with the old previous build.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The name is lowered before the comparison, so "Unins000.EXE" is kept just like "unins000.exe".
bool kept(const fs::path& entry) {
  const std::string name = ascii_lower(entry.filename().string());
  return std::find(KEEP_ON_APPLY.begin(), KEEP_ON_APPLY.end(), name) != KEEP_ON_APPLY.end();
}

// The listing is complete before the first path is used, because callers move entries out of the
// very folder they walk, and a live directory iterator gives no promise about entries that change
// under it. Only the top level is listed; a subfolder moves as one entry. Sorting makes the order
// of moves repeatable.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The version only goes into the install record, so a missing or malformed manifest gives ""
// instead of stopping the install.
std::string manifest_version(const fs::path& dir) {
  try {
    const json m = parse_json(read_file_or_throw(dir / "build_manifest.json"));
    if (m.is_object() && m.contains("version") && m["version"].is_string()) return m["version"];
  } catch (...) {
  }
  return "";
}

// Rounding down to microseconds makes %T print six decimals, as in
// 2024-01-02T03:04:05.000000+00:00.
std::string utc_iso(SysTime t) {
  return date::format("%FT%T", std::chrono::floor<std::chrono::microseconds>(t)) + "+00:00";
}

// Whether `p` is a folder directly inside updates/staged (links resolved).
bool is_our_stage(const fs::path& p) {
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  if (ec) return false;
  const fs::path root = fs::canonical(staged_root(), ec);
  if (ec) return false;
  // Comparing the resolved parent turns down the staged root itself, folders deeper inside a
  // stage, and a link whose target lies elsewhere.
  return real.parent_path() == root && fs::is_directory(real);
}

// Both paths must exist to be resolved; two missing folders count as different even when their
// names are equal.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  const auto x = fs::canonical(a, e1);
  const auto y = fs::canonical(b, e2);
  return !e1 && !e2 && x == y;
}

// The moves made so far, undone newest first.
struct Moves {
  std::vector<std::pair<fs::path, fs::path>> done;
  void move(const fs::path& from, const fs::path& to) {
    platform::move_path(from, to);
    // Recorded only once move_path has returned, so undo does not try to reverse a move that
    // threw.
    done.emplace_back(from, to);
  }
  void undo() {
    // The order matters when both builds hold the same name: after install/a went to previous/a
    // and stage/a to install/a, the new file must leave install/a before the old one can return
    // there.
    for (auto it = done.rbegin(); it != done.rend(); ++it) platform::move_path(it->second, it->first);
    done.clear();
  }
};

// Polls twice a second and returns both when the window is gone and when the time is used up,
// without telling the caller which. The monotonic clock keeps a change of the wall time from
// stretching or cutting the wait.
void wait_for_window(double wait_seconds, Clock& clock) {
  const double start = clock.monotonic();
  while (platform::instance_running(gui_mutex_name()) && clock.monotonic() - start < wait_seconds) {
    clock.sleep(Seconds(0.5));
  }
}

// The swap is finished when this runs, so a failed start is only reported and the caller still
// returns APPLY_OK. An empty `relaunch` starts nothing.
void relaunch_program(const std::string& relaunch, const fs::path& install, const Status& status,
                      const char* who) {
  if (relaunch.empty()) return;
  try {
    platform::ChildOptions o;
    o.working_dir = install;
    platform::spawn_detached({relaunch}, o);
  } catch (const std::exception& e) {
    say(status, std::string(who) + ": relaunch failed: " + e.what());
  }
}

}  // namespace

// A sibling of the installation: /opt/Orvik gives /opt/Orvik.previous, which lies outside the
// folder that apply_update empties.
fs::path previous_dir(const fs::path& install_dir) {
  return install_dir.parent_path() / (install_dir.filename().string() + ".previous");
}

fs::path last_applied_file() { return updates_dir() / "last_applied.json"; }

bool is_installation(const fs::path& dir) {
  return fs::is_regular_file(program_in(dir, GUI_MODULE)) &&
         fs::is_regular_file(program_in(dir, RUNNER_MODULE));
}

std::string apply_deferred_reason(const InstallContext& context) {
  if (!context.packaged && trim(env_get("ORVIK_UPDATE_APPLY_ANYTIME").value_or("")) == "1") return "";
  // Tested before the clock, so a running engine holds an install back at weekends too.
  // manual_check_summary looks for the word "running" in this text to choose its advice; a new
  // wording has to keep it, and the trading hours text must not contain it.
  if (runner::loop_guard_holder()) return "the trading engine is still running";
  try {
    // Day and hour are both taken from New York time. 02:00 UTC on a Saturday in winter is 21:00
    // on Friday there, so Friday is the day looked up and hour 21 lets the install go ahead.
    const auto local = to_eastern(clock_of(context).utc_now()).get_local_time();
    const auto day = date::floor<date::days>(local);
    const date::hh_mm_ss tod{std::chrono::floor<std::chrono::minutes>(local - day)};
    const int hour = static_cast<int>(tod.hours().count());
    // Whole hours are compared, so the closed span runs from 04:00 to 19:59; at 20:00 the install
    // is allowed.
    if (live::is_trading_day(date::year_month_day{day}) && hour >= 4 && hour <= 19) {
      char hhmm[8];
      std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", hour, static_cast<int>(tod.minutes().count()));
      return "inside trading hours (" + std::string(hhmm) + " ET on a trading day)";
    }
  } catch (...) {
  }
  return "";
}

bool apply_pending_if_any(const Status& status, const InstallContext& context) {
  if (!context.packaged) return false;
  const auto pending = read_pending();
  if (!pending) return false;
  const std::string version = pending->value("version", "");
  const fs::path stage = fs::path(pending->value("staged_dir", ""));
  std::error_code ec;
  // This test has to come before the others, because the incomplete case below deletes the stage
  // folder with all its contents, and the path is whatever the record says.
  if (!is_our_stage(stage)) {
    // A record that points anywhere else is never acted on.
    say(status, "UPDATE: the staged-update record names " + stage.string() +
                    ", which is not a staged build of this data folder -- discarded.");
    fs::remove(pending_file(), ec);
    return false;
  }
  // An equal version ends here as well, which clears a record whose build is already installed. A
  // record without a version reads as 0.0.0, which is above nothing.
  if (!version_above(version, current_of(context)) ||
      !fs::is_regular_file(program_in(stage, RUNNER_MODULE))) {
    fs::remove(pending_file(), ec);
    return false;
  }
  if (stage_is_complete(stage, pending->value("sha256", "")) != true) {
    say(status, "UPDATE: the downloaded " + version +
                    " is incomplete -- discarded; it downloads again at the next check.");
    remove_quietly(stage);
    fs::remove(pending_file(), ec);
    return false;
  }
  const std::string reason = apply_deferred_reason(context);
  // Unlike the cases above, waiting keeps both the record and the stage, so the next launch can
  // try again without a download.
  if (!reason.empty()) {
    say(status, "UPDATE: " + version + " is staged but NOT applied now (" + reason +
                    "); it installs at the next launch outside trading hours.");
    return false;
  }
  const fs::path install = fs::absolute(context.install_dir.empty() ? install_root() : context.install_dir);
  if (!is_installation(install)) {
    say(status, "UPDATE: " + install.string() + " is not an Orvik Trader installation -- " +
                    version + " is not applied.");
    return false;
  }
  // The installer runs from a copy outside the stage, checked against the stage's digest.
  const fs::path staged_runner = program_in(stage, RUNNER_MODULE);
  const fs::path installer_dir = updates_dir() / "installer";
  const fs::path installer =
      installer_dir / (staged_runner.filename().string() + "-" + version + "." + std::to_string(::getpid()));
  try {
    fs::create_directories(installer_dir);
    // copy_file fails when its target exists, so a leftover with the same name has to go first.
    remove_quietly(installer);
    fs::copy_file(staged_runner, installer);
    // The stage is hashed a second time after the copy was made. Together the two tests tie the
    // copy to a stage that is still complete, even if files changed after the first check.
    if (materials::sha256_file(installer) != materials::sha256_file(staged_runner) ||
        stage_is_complete(stage, pending->value("sha256", "")) != true) {
      throw UpdateError("the installer copy does not match the verified stage");
    }
    fs::permissions(installer, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  } catch (const std::exception& e) {
    remove_quietly(installer);
    say(status, "UPDATE: " + version + " is not applied (" + error_kind(e) + ": " + e.what() + ").");
    return false;
  }
  say(status, "UPDATE: applying " + version + " \u2014 Orvik Trader will restart.");
  platform::ChildOptions o;
  // The installer must not have the stage as its working folder, since it empties and deletes that
  // folder.
  o.working_dir = installer_dir;
  platform::spawn_detached({installer.string(), "--apply-update", "--install-dir", install.string(),
                            "--staged-dir", fs::absolute(stage).string(), "--relaunch",
                            program_in(install, GUI_MODULE).string()},
                           o);
  // The caller has to exit now: the new process waits for the window's mutex before it moves
  // anything.
  return true;
}

int apply_update(const fs::path& install_dir, const fs::path& staged_dir,
                 const std::string& relaunch, double wait_seconds, const Status& status,
                 const InstallContext& context) {
  Clock& clock = clock_of(context);
  const fs::path install = fs::absolute(install_dir).lexically_normal();
  const fs::path stage = fs::absolute(staged_dir).lexically_normal();
  // Every refusal from here to the deferral test leaves both folders untouched. The tests made
  // before the spawn are repeated because this runs in another process and takes its paths from
  // the caller.
  if (!is_our_stage(stage)) {
    say(status, "apply-update: " + stage.string() + " is not a staged build of this data folder");
    return APPLY_REFUSED;
  }
  if (!fs::is_regular_file(program_in(stage, GUI_MODULE)) || stage_is_complete(stage) != true) {
    say(status, "apply-update: staged build incomplete at " + stage.string());
    return APPLY_NOTHING;
  }
  if (!is_installation(install)) {
    say(status, "apply-update: " + install.string() + " is not an Orvik Trader installation");
    return APPLY_REFUSED;
  }
  wait_for_window(wait_seconds, clock);
  // Asked again after the wait, because the wait itself can reach trading hours: one that starts
  // at 03:59:30 and lasts 60 seconds ends at 04:00:30.
  if (const std::string reason = apply_deferred_reason(context); !reason.empty()) {
    say(status, "apply-update: not now (" + reason + ")");
    return APPLY_REFUSED;
  }

  // Both versions are read before the moves, while each build_manifest.json still lies in its own
  // folder.
  const std::string from_version = manifest_version(install);
  std::string to_version = manifest_version(stage);
  // The installer is a copy of the staged runner, so its own version can stand in for the one the
  // stage does not give.
  if (to_version.empty()) to_version = current_of(context);

  fs::path previous = previous_dir(install);
  remove_quietly(previous);
  // symlink_status looks at the entry itself, so a dangling link left under this name is noticed
  // too. If the old folder could not be removed, the build goes to a fresh name with the epoch
  // seconds, such as Orvik.previous-1700000000, and does not mix with the remains.
  if (fs::exists(fs::symlink_status(previous))) {
    previous = install.parent_path() /
               (install.filename().string() + ".previous-" +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                   clock.utc_now().time_since_epoch()).count()));
  }
  Moves moves;
  // The marker is taken off while the stage is half moved; an install that is undone puts
  // it back, so the whole stage is tried again at the next launch rather than discarded.
  std::optional<std::string> marker;
  try {
    fs::create_directories(previous);
    for (const auto& e : entries_of(install)) {
      if (!kept(e)) moves.move(e, previous / e.filename());
    }
    // Kept in memory before the file is deleted, so the handler below can write it back; an unset
    // value there means the marker was not taken off. Deleting it first also keeps it from being
    // moved into the installation with the stage's other entries.
    marker = read_file_or_throw(stage / STAGE_MARKER);
    fs::remove(stage / STAGE_MARKER);
    for (const auto& e : entries_of(stage)) moves.move(e, install / e.filename());
  } catch (const std::exception& e) {
    say(status, "apply-update FAILED (" + error_kind(e) + ": " + e.what() +
                    ") \u2014 restoring the previous build");
    // Undone before the marker returns, because the marker vouches for the whole stage and belongs
    // there only when all entries are back.
    moves.undo();
    if (marker) {
      try {
        // The file is still there when removing it was the step that failed.
        if (!fs::exists(stage / STAGE_MARKER)) write_file_atomic(stage / STAGE_MARKER, *marker);
      } catch (const std::exception& again) {
        say(status, "apply-update: the stage's completion marker could not be put back (" + std::string(again.what()) +
                        "); the update downloads again at the next check");
      }
    }
    return APPLY_RESTORED;
  }

  // The new build is already in place, so a record that cannot be written does not change the
  // result.
  try {
    json rec = json::object();
    rec["schema"] = 2;
    rec["applied_at"] = utc_iso(clock.utc_now());
    rec["install_dir"] = install.string();
    // The path really used is stored, since it may carry the epoch suffix; rollback reads it from
    // here and does not work it out with previous_dir.
    rec["previous"] = previous.string();
    rec["from_version"] = from_version;
    rec["to_version"] = to_version;
    write_file_atomic(last_applied_file(), dump_json(rec, JsonStyle{.indent = -1}));
  } catch (...) {
  }
  {
    // The record goes with its stage; one naming another stage stays.
    const auto pending = read_pending();
    std::error_code ec;
    // Must run before the stage is deleted: same_folder resolves both paths and would find no
    // match for a folder that is gone.
    if (pending && same_folder(pending->value("staged_dir", ""), stage)) fs::remove(pending_file(), ec);
  }
  remove_quietly(stage);
  say(status, "apply-update: installed into " + install.string() + "; previous build kept at " +
                  previous.string());
  relaunch_program(relaunch, install, status, "apply-update");
  return APPLY_OK;
}

int rollback(const fs::path& install_dir, const std::string& relaunch, const Status& status,
             const InstallContext& context, double wait_seconds) {
  Clock& clock = clock_of(context);
  const fs::path install = fs::absolute(install_dir).lexically_normal();
  if (!is_installation(install)) {
    say(status, "rollback: " + install.string() + " is not an Orvik Trader installation");
    return APPLY_REFUSED;
  }
  // The previous build is the one the install record names for this installation.
  fs::path previous;
  try {
    const json rec = parse_json(read_file_or_throw(last_applied_file()));
    // A record of another installation leaves `previous` empty, as a missing or unreadable one
    // does, and the call ends with APPLY_NOTHING.
    if (rec.is_object() && same_folder(rec.value("install_dir", ""), install)) {
      previous = rec.value("previous", "");
    }
  } catch (...) {
  }
  if (previous.empty() || !fs::is_regular_file(program_in(previous, GUI_MODULE))) {
    say(status, "rollback: no previous build available");
    return APPLY_NOTHING;
  }
  wait_for_window(wait_seconds, clock);
  if (const std::string reason = apply_deferred_reason(context); !reason.empty()) {
    say(status, "rollback: not now (" + reason + ")");
    return APPLY_REFUSED;
  }

  const fs::path broken = install.parent_path() / (install.filename().string() + ".broken");
  Moves moves;
  try {
    // This removal may throw, unlike remove_quietly, so an older broken build is not mixed with
    // this one. Nothing has moved by then, so undo has no work and the installation stays as it
    // was.
    fs::remove_all(broken);
    fs::create_directories(broken);
    for (const auto& e : entries_of(install)) {
      if (!kept(e)) moves.move(e, broken / e.filename());
    }
    // No filter is needed here: apply_update left the uninstaller files in the installation, so
    // the previous build does not hold them.
    for (const auto& e : entries_of(previous)) moves.move(e, install / e.filename());
  } catch (const std::exception& e) {
    say(status, "rollback FAILED (" + error_kind(e) + ": " + e.what() +
                    ") \u2014 putting the installed build back");
    moves.undo();
    return APPLY_RESTORED;
  }
  // The previous build has been used up, so a second rollback finds no program there and returns
  // APPLY_NOTHING.
  remove_quietly(previous);
  say(status, "rollback: previous build restored into " + install.string() +
                  " (the replaced build is at " + broken.string() + ")");
  relaunch_program(relaunch, install, status, "rollback");
  return APPLY_OK;
}

std::optional<LastUpdate> last_update_info(const std::string& current_version) {
  try {
    const json rec = parse_json(read_file_or_throw(last_applied_file()));
    LastUpdate u{rec.value("from_version", ""), rec.value("to_version", ""), rec.value("applied_at", "")};
    // The record outlives a rollback, so it is matched with the running version. With 1.3.0 to
    // 1.4.0 recorded and 1.3.0 running again, to_version differs and nothing is reported;
    // reinstalling the same version is not reported either.
    if (u.applied_at.empty() || u.to_version != current_version || u.from_version.empty() ||
        !version_above(current_version, u.from_version)) {
      return std::nullopt;
    }
    return u;
  } catch (...) {
    return std::nullopt;
  }
}

std::pair<std::string, bool> manual_check_summary(const CheckResult& result,
                                                  const std::string& current_version,
                                                  const std::optional<std::string>& deferred_reason) {
  if (!result.error.empty()) {
    return {"Could not check for updates: " + result.error + ". Nothing was changed; try again later.", false};
  }
  if (!result.checked) return {"Updates are not available in this build.", false};
  // The staged version is looked up only when this very check reported a stage; otherwise the
  // answer is the latest version text.
  const std::string staged = result.staged.empty() ? std::string() : staged_version();
  if (staged.empty() || !version_above(staged, current_version)) {
    std::string text = "You have the latest version (v" + current_version + ").";
    if (!result.version.empty() && result.version != current_version) {
      text += " The newest published version is v" + result.version + ".";
    }
    return {text, false};
  }
  // A reason passed in wins even when it is empty, which then means that nothing holds the install
  // back.
  const std::string reason = deferred_reason ? *deferred_reason : apply_deferred_reason();
  const std::string head = "Version " + staged + " is downloaded and verified.";
  if (reason.find("running") != std::string::npos) {
    return {head + " To install it, after 8 PM New York time or at the weekend: press Stop Bot, "
                   "then click Check for updates again \u2014 or close Orvik Trader and open it "
                   "again. The bot starts again by itself after the update.",
            false};
  }
  if (!reason.empty()) {
    return {head + " It installs after 8 PM New York time (weekends and market holidays any "
                   "time): close Orvik Trader and open it again then, or press Stop Bot and click "
                   "Check for updates again. Not now: " + reason + ".",
            false};
  }
  return {head + " Install it now? Orvik Trader closes, updates itself and reopens in about a "
                 "minute; your settings and positions are kept.",
          true};
}

}  // namespace orvik::app::updates
