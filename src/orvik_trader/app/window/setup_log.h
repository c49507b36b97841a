#pragma once
// The setup log: one plain-text line per notable step of the first-run setup and the mode
// dialogs, appended to logs/setup-YYYY-MM-DD.log (the Eastern date), with account ids and
// e-mail addresses masked so the file can be sent to support as it stands.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_trader/clock.h"

namespace orvik::app::window {

namespace fs = std::filesystem;

// Field name and value text, in the order written.
using SetupLogFields = std::vector<std::pair<std::string, std::string>>;

// Longest value kept, in characters, before it is quoted.
inline constexpr std::size_t SETUP_LOG_VALUE_LIMIT = 300;

// Broker account ids ("DU", "DF" or "U", an optional capital, three or more digits, not
// glued to a letter or digit before them) become "..." and their last four characters;
// then e-mail addresses become "<email>".
std::string redact_setup_text(std::string_view text);

// "HH:MM:SS ET event name='value' ..." for the Eastern time of `now`: each value redacted,
// cut to SETUP_LOG_VALUE_LIMIT characters and quoted as a literal.
std::string setup_log_line(std::string_view event, const SetupLogFields& fields, SysTime now);

// The day's file in the data folder's logs.
fs::path setup_log_path(SysTime now);

// Appends the line for `now`. A failure (folder, file) is ignored: the log never stops
// the setup.
void append_setup_log(std::string_view event, const SetupLogFields& fields, SysTime now) noexcept;

// The text forms the log uses for flags.
inline std::string setup_log_flag(bool value) { return value ? "True" : "False"; }

}  // namespace orvik::app::window
