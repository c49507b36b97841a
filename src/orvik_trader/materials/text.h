#pragma once
// Small text helpers of the materials modules.
#include <string>
#include <string_view>

#include "orvik_trader/text.h"

namespace orvik::materials {

// `s` without surrounding blanks, tabs and line ends (the core's one rule, as a view).
inline std::string_view trim(std::string_view s) { return orvik::trim_view(s); }

}  // namespace orvik::materials
