#pragma once
// One writer for every JSON file the system writes, reproducing the layouts the files use.
#include <nlohmann/json.hpp>
#include <string>

namespace orvik {

using json = nlohmann::ordered_json;

struct JsonStyle {
  // Indent width in blanks; a negative value writes one line with ", " and ": "
  // between items (Python's json.dumps default layout).
  int indent = 2;
  // Escape every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF).
  bool ensure_ascii = true;
  // Sort object keys (only where a file form says so).
  bool sort_keys = false;
};

// Python json.dumps layout: floats through float_text (NaN -> NaN, inf -> Infinity),
// empty objects and arrays as {} and [], nested items indented by `indent` blanks.
std::string dump_json(const json& value, const JsonStyle& style = {});

// Parses JSON text; also takes Python's NaN, Infinity and -Infinity literals.
// Throws Error of kind "JSONDecodeError" with the position on bad input.
json parse_json(std::string_view text);

}  // namespace orvik
