#pragma once
// The process's view of its settings. Settings and secrets are never copied into the real
// process environment (a child process would inherit them); instead one locked overlay is
// read by every accessor:
//   1. values the process set itself (env_set; env_unset hides a variable),
//   2. then the real environment,
//   3. then values loaded from a settings file (env_set_default adds only missing keys).
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

std::optional<std::string> env_get(std::string_view key);
// The value trimmed of surrounding blanks; none when absent or blank.
std::optional<std::string> env_get_trimmed(std::string_view key);
// Sets a value for this process only (overrides the real environment and file values).
void env_set(std::string_view key, std::string_view value);
// Hides a variable from this process (real environment and file values alike).
void env_unset(std::string_view key);
// Adds a file-loaded value when the key is visible nowhere yet (an empty variable counts
// as set); returns whether it was added.
bool env_set_default(std::string_view key, std::string_view value);
// Forgets everything the process set or loaded (tests).
void env_reset_overlay();

}  // namespace orvik
