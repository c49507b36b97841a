#pragma once
// The diagnostic facts of this installation: printed by the runner's --diag and written as
// diag.json into every support file. Nothing secret is in it: the live-risk record shows
// its version and the last four account characters only, the public key its first digits.
#include <filesystem>
#include <optional>

#include "orvik_trader/json_io.h"

namespace orvik::app {

// The facts in their fixed order. Every fact but the version, build stamps, packaged flag,
// runtime and trading mode is read under its own guard: a failure there becomes the text
// "ERROR (<kind>: <text>)" (the delayed-data flag false, the acknowledgment "none"), so
// one broken source never hides the others. `env_file`: the settings file to read (the
// data folder's when none). Never throws.
json _diag_dict(const std::optional<std::filesystem::path>& env_file = std::nullopt) noexcept;

}  // namespace orvik::app
