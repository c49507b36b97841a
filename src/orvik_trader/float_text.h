#pragma once
// Floats become text through one helper: the shortest text that reads back to the same
// double, laid out as Python's repr ("2.0", "0.1", "1e-05", "1e+16", "nan", "inf", "-inf").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

std::string float_text(double value);

// Room write_float_text needs: the longest text is 24 characters ("-2.2250738585072014e-308").
inline constexpr std::size_t FLOAT_TEXT_MAX = 32;
// float_text written at `first`, which has room for FLOAT_TEXT_MAX characters; returns the
// end. For writers of many numbers into one buffer.
char* write_float_text(char* first, double value);
// float_text appended to `out`.
void append_float_text(std::string& out, double value);

// Reads a float the way Python's float() does (surrounding blanks, "nan", "inf",
// "infinity", any case); none when the text is not a number.
std::optional<double> parse_float(std::string_view text);

}  // namespace orvik
