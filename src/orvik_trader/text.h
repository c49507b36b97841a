#pragma once
// Small text helpers shared by the settings, path and record code. ASCII-only case
// changes: settings keys, symbols and the broker's vocabulary are ASCII.
#include <string>
#include <string_view>

namespace orvik {

// Python's str.strip(): blanks, tabs, line breaks, form feed and vertical tab.
std::string_view trim_view(std::string_view s) noexcept;
std::string trim(std::string_view s);
// `s` without the "/" characters that end it (a base URL before a path is appended).
std::string strip_trailing_slashes(std::string_view s);
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
// One character; every byte outside A-Z and a-z comes back unchanged, whatever the locale.
constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// True when the text holds a C0 control character or DEL (CR, LF and tab included).
bool has_control_char(std::string_view s) noexcept;
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

// A text in quotes for a message, as Python's repr() writes a string: single quotes unless
// the text holds one and no double quote; that quote and the backslash escaped; tab, CR
// and LF as \t, \r, \n; other C0 controls, DEL and the C1 controls as \xNN; the Unicode
// line and paragraph separators as \u2028 and \u2029. Outside input quoted this way never
// breaks a message's line. Other bytes, non-ASCII ones included, stay as they are.
std::string python_repr(std::string_view s);

}  // namespace orvik
