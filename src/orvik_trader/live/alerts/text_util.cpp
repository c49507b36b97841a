/*
 * Measures, cuts and cleans UTF-8 text by byte pattern alone: a byte of the form 10xxxxxx
 * continues a character, and any other byte starts one. Nothing is decoded, so malformed text is
 * cut or counted by the same rule rather than rejected.
 */
#include "orvik_trader/live/alerts/text_util.h"

namespace orvik::live::alerts_text {

namespace {
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      // Stopping at the start of character n+1 keeps all bytes of character n. For "aéb" and n = 2
      // the cut is at byte 3, after both bytes of the "é".
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

std::string utf8_suffix(std::string_view s, std::size_t n) {
  std::size_t start = s.size();
  std::size_t count = 0;
  while (start > 0 && count < n) {
    --start;
    // A character counts only once its first byte is reached, so the suffix cannot begin in the
    // middle of one.
    if (!is_continuation(static_cast<unsigned char>(s[start]))) ++count;
  }
  return std::string(s.substr(start));
}

std::size_t utf8_length(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) {
    if (!is_continuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

}  // namespace orvik::live::alerts_text
