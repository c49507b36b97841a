#pragma once
// Small text helpers shared by the settings, path and record code. ASCII-only case
// changes: settings keys, symbols and the broker's vocabulary are ASCII.
#include <string>
#include <string_view>

namespace orvik {

// Python's str.strip(): blanks, tabs, line breaks, form feed and vertical tab.
std::string_view trim_view(std::string_view s) noexcept;
std::string trim(std::string_view s);
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
// True when the text holds a C0 control character or DEL (CR, LF and tab included).
bool has_control_char(std::string_view s) noexcept;
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace orvik
