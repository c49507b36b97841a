#pragma once
// Character rules Python's number readers share (float(), Decimal()): which bytes count
// as surrounding white space, and case-blind keywords ("nan", "Infinity").
#include <string_view>

namespace orvik::python_text {

// ASCII white space as Python's str.strip() sees it, the four separator controls included.
inline bool is_blank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

inline std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// True when `text` equals the lower-case `keyword` ignoring ASCII case.
inline bool iequals(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != keyword[i]) return false;
  }
  return true;
}

}  // namespace orvik::python_text
