#pragma once
// Small text helpers of the materials modules.
#include <string>
#include <string_view>

#include "orvik_trader/text.h"

namespace orvik::materials {

// `s` without surrounding blanks, tabs and line ends (the core's one rule, as a view).
inline std::string_view trim(std::string_view s) { return orvik::trim_view(s); }

// Lower-case hexadecimal digits of raw bytes.
inline std::string to_hex(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

}  // namespace orvik::materials
