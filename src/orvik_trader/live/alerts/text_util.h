#pragma once
// Small text helpers shared by the alert files (trim and case: orvik/text.h).
#include <string>
#include <string_view>

namespace orvik::live::alerts_text {

// The first `n` characters (code points) of UTF-8 text.
std::string utf8_prefix(std::string_view s, std::size_t n);
// The last `n` characters (code points) of UTF-8 text.
std::string utf8_suffix(std::string_view s, std::size_t n);
std::size_t utf8_length(std::string_view s);
std::string html_escape(std::string_view s);
// Any CR, LF or other control character becomes a blank: header values stay one line.
std::string one_line(std::string_view s);

}  // namespace orvik::live::alerts_text
