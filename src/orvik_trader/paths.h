#pragma once
// Where everything lives: the per-user data folder and every folder and shared file in it,
// the settings file, week folder names, the command lines that start the three programs,
// the single-instance lock names, the program version and the values stamped into a
// packaged build.
//
// Every accessor computes its answer from the settings overlay (env.h) at the moment of
// the call, so a value the process sets takes effect on the next call. Nothing here
// creates anything on disk except ensure_dirs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

namespace orvik {

namespace fs = std::filesystem;

// The suffix of every week folder name.
inline constexpr std::string_view WEEK_FOLDER_SUFFIX = "week V1.3";
// The state subfolder of the main deployment.
inline constexpr std::string_view DEFAULT_STATE_SUBDIR = "05_live_paper_trader_v1_3";

// Module identifiers of the three programs.
inline constexpr std::string_view GUI_MODULE = "orvik_trader.app.gui";
inline constexpr std::string_view RUNNER_MODULE = "orvik_trader.app.run_automation";
inline constexpr std::string_view ZONE_BUILDER_MODULE = "orvik_trader.materials.zone_builder";

// ---- Data root and its layout (none of these creates anything).
// ORVIK_TRADER_DATA (trimmed, "~" = home) when not blank; else LOCALAPPDATA (trimmed) or
// the platform's local application-data folder, followed by "OrvikTrader".
fs::path data_root();
fs::path config_dir();
fs::path state_dir();
fs::path weeks_dir();
fs::path ledger_dir();
fs::path logs_dir();
fs::path cache_dir();
// Creates config, state, weeks, ledger, logs and cache (existing ones are fine) and
// returns the data root. A file-system failure reaches the caller.
fs::path ensure_dirs();

// config/orvik.env, unless ORVIK_TRADER_ENV or else SIVRA_ENV_FILE (trimmed) names the file.
fs::path env_file();
fs::path settings_json();
fs::path user_watchlist_file();
fs::path do_not_manage_file();
fs::path alert_settings_file();
fs::path active_week_state_file();
fs::path bot_control_file();
// state/alert_runtime.json, unless SIVRA_ALERT_RUNTIME (trimmed) names the file.
fs::path alert_runtime_file();
fs::path alert_errors_log();
fs::path trade_ledger_file();
fs::path fx_rate_cache();
fs::path insider_cache_dir();
fs::path price_cache_dir();

// ---- Week folders.
// "March 2, 2026 week V1.3" for any date given (callers pass Mondays).
std::string week_folder_name(const date::year_month_day& monday);
fs::path week_dir(const date::year_month_day& monday);
// The date of a week folder name (month name in any case, day of one or two digits);
// none when the name is no week folder name.
std::optional<date::year_month_day> parse_week_folder_name(std::string_view name);

// ---- Program command lines: argument lists, never a shell line.
// Packaged build: the program file beside the running one; a module outside the program
// table throws Error "ValueError" ("no packaged executable for module {module}").
// Development run: the built program (the programs are built side by side), or for a
// module outside the table a program of that name there, which fails to start.
// Our programs write each status line through at once, so `unbuffered` changes nothing
// in the command; it is kept for the callers that ask for it.
std::vector<std::string> module_command(std::string_view module,
                                        const std::vector<std::string>& args = {},
                                        bool unbuffered = false);
// The packaged form: the program file in `root` followed by the arguments.
std::vector<std::string> packaged_module_command(const fs::path& root, std::string_view module,
                                                 const std::vector<std::string>& args);
std::vector<std::string> runner_command(const std::vector<std::string>& args = {});
std::string zone_builder_module();
std::vector<std::string> zone_builder_command(const std::vector<std::string>& args = {},
                                              bool unbuffered = false);

// ---- Single-instance lock names.
// "OrvikTrader_GUI__" + the last 120 characters of the sanitised data root.
std::string gui_mutex_name();
// "OrvikTrader_LOOP__" + the last 160 characters of the sanitised
// "<data root>__<state subfolder>" (SIVRA_STATE_SUBDIR trimmed, or the default when blank).
std::string loop_mutex_name();
// The lock file that keeps one run at a time transmitting for this data folder and state
// subfolder: "runner_<sanitised state subfolder>.lock" in the state folder of the data
// root's canonical path. Kept inside the folder, it is the same file however the folder's
// path is written and whatever the session's runtime folder.
fs::path loop_lock_file();
// Every character other than ASCII letters, digits and "_" becomes one "_" (a multi-byte
// UTF-8 character counts as one character); then only the last `keep` characters stay.
std::string sanitize_tail(std::string_view text, std::size_t keep);

// ---- Build and install.
bool is_frozen();
// The folder of the program files (packaged) or the project folder (development).
fs::path install_root();
// Where the development programs are built (empty in a packaged build).
fs::path development_programs_dir();
// "0.2.10", or the packaged build's VERSION when it is not blank; settled on first call.
const std::string& program_version();
// The revision this build was made from and when ("unknown" outside a git checkout); set
// by the build itself (cmake/build_stamp.cmake).
extern const char* const BUILD_STAMP_GIT_COMMIT;
extern const char* const BUILD_STAMP_BUILT_AT;
// BUILT_AT and GIT_COMMIT: the build stamp above, in every build. A value stamped into a
// packaged build: VERSION, MATERIALS_PUBKEY_HEX, UPDATE_PUBKEY_HEX, MATERIALS_URL, UPDATE_URL, SERVICE_URL or
// SUPPORT_URL (the product's web address the setup guide is at),
// trimmed; empty in a development run and for any other name.
std::string build_value(std::string_view name);

}  // namespace orvik
