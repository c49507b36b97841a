#pragma once
// Installing a staged build only while nothing trades, putting the previous build back,
// and the window's words after a manual check.
//
//   <install>.previous (or .previous-<epoch>)  the build the last install replaced
//   <install>.broken                           the build the last rollback replaced
//   updates/last_applied.json                  the last install: its folders and versions
//   updates/installer/                         the installer program, copied out of the stage
//
// The installer is the staged runner program started with --apply-update; it runs from a
// copy outside the stage, so the stage can be moved while it runs. Before it starts and
// again before it moves anything, every staged file is hashed against the stage's marker.
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "orvik_trader/app/updates/check.h"
#include "orvik_trader/paths.h"

namespace orvik::app::updates {

// The platform installer's uninstaller files; install and rollback never move them.
inline constexpr std::array<std::string_view, 3> KEEP_ON_APPLY = {"unins000.exe", "unins000.dat",
                                                                  "unins000.msg"};

// Exit codes of --apply-update and --rollback-update.
inline constexpr int APPLY_OK = 0;
inline constexpr int APPLY_NOTHING = 2;   // stage incomplete / no previous build
inline constexpr int APPLY_RESTORED = 3;  // failed, previous build restored
inline constexpr int APPLY_REFUSED = 4;   // not now, or not an installation or stage of ours

struct InstallContext {
  bool packaged = is_frozen();
  fs::path install_dir;          // default: install_root()
  std::string current_version;   // default: the program's version
  Clock* clock = nullptr;        // default: the real clock
};

fs::path previous_dir(const fs::path& install_dir);
fs::path last_applied_file();
// Whether the folder holds the window and runner programs.
bool is_installation(const fs::path& dir);

// Why an install must wait now, or "". ORVIK_UPDATE_APPLY_ANYTIME "1" lifts every reason
// in a development run only.
std::string apply_deferred_reason(const InstallContext& context = {});

// Starts the installer for a staged, complete, newer build when nothing trades; true means
// the window must exit at once.
bool apply_pending_if_any(const Status& status, const InstallContext& context = {});

// --apply-update: APPLY_OK, APPLY_NOTHING, APPLY_RESTORED or APPLY_REFUSED.
int apply_update(const fs::path& install_dir, const fs::path& staged_dir,
                 const std::string& relaunch, double wait_seconds, const Status& status,
                 const InstallContext& context = {});

// --rollback-update: puts back the build that the install record names as replaced.
int rollback(const fs::path& install_dir, const std::string& relaunch, const Status& status,
             const InstallContext& context = {}, double wait_seconds = 60.0);

struct LastUpdate {
  std::string from_version;
  std::string to_version;
  std::string applied_at;
};
// The last install when it put exactly `current_version` over an older one.
std::optional<LastUpdate> last_update_info(const std::string& current_version);

// (text, can_install) for the window's Check for updates.
std::pair<std::string, bool> manual_check_summary(const CheckResult& result,
                                                  const std::string& current_version,
                                                  const std::optional<std::string>& deferred_reason = std::nullopt);

}  // namespace orvik::app::updates
