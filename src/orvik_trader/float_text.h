#pragma once
// Floats become text through one helper: the shortest text that reads back to the same
// double, laid out as Python's repr ("2.0", "0.1", "1e-05", "1e+16", "nan", "inf", "-inf").
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

std::string float_text(double value);

// Reads a float the way Python's float() does (surrounding blanks, "nan", "inf",
// "infinity", any case); none when the text is not a number.
std::optional<double> parse_float(std::string_view text);

}  // namespace orvik
