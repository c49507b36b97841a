#pragma once
// Daily logs (one file per program and Eastern day, kept 30 days), uncaught errors written
// into them as marked blocks without letting a repeating error fill the disk, and the
// crash record that receives a stack dump when a fatal signal kills the process. None of
// these writers ever fails towards its caller.
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>

#include "orvik_trader/clock.h"
#include "orvik_trader/files.h"

namespace orvik::app {

inline constexpr int LOG_KEEP_DAYS = 30;
inline constexpr int MAX_SAME_ERROR_TRACES = 3;
inline constexpr double SAME_ERROR_NOTE_SECONDS = 60.0;
inline constexpr int MAX_TRACES_PER_PROCESS = 200;
inline constexpr std::size_t CRASH_FILE_MAX_BYTES = 1048576;
inline constexpr std::size_t CRASH_FILE_KEEP_BYTES = 262144;
inline constexpr std::size_t SEEN_ERROR_TABLE_LIMIT = 2000;

// The daily log "{name}-{YYYY-MM-DD}.log" in the logs folder for the Eastern date of `now`
// (default the service clock's now): where a console message points for the details.
fs::path daily_log_path(std::string_view name, std::optional<SysTime> now = std::nullopt);
// Appends one line to "{name}-{YYYY-MM-DD}.log" (the Eastern date of `now`, default the
// service clock's now). True when written.
bool append_log_line(std::string_view name, std::string_view text,
                     std::optional<SysTime> now = std::nullopt) noexcept;
// "{HH:MM:SS} | {text}" to the window's log.
void window_log_line(std::string_view text) noexcept;
// Writes the error as a full block (or a one-line note when it repeats or the process is
// over its trace budget). True when a full block was written. The same error object is
// written once however many handlers see it.
bool log_exception(std::string_view name, std::exception_ptr error, std::string_view context = "",
                   bool fatal = false) noexcept;
// The uncaught-error hooks: std::terminate for the process, and the reporter of the
// service threads' guarded entries. Once per name.
void install_crash_hooks(std::string_view name) noexcept;
// Opens "crash-{name}.log" for the life of the process, writes the start line and arms the
// fatal-signal dump (on an alternate stack) on it. Once per process.
void arm_hard_crash_dump(std::string_view name) noexcept;

// Tests: forget the seen errors, the trace count and the pruning days.
void _reset_log_state_for_tests();

}  // namespace orvik::app
