/*
 * Turns a table file into rows of unescaped strings, and rebuilds doubles from their hex text so
 * that they reach a test without any decimal rounding. Lines are split on raw tabs before
 * unescaping, which is why a \t escape can stand inside a field. A table that cannot be opened
 * throws, so a test cannot mistake it for an empty one.
 */
#pragma once
// Reads the tab-separated case tables under tests/data that Python scripts generate:
// one case per line, '#' lines are comments, fields may hold \t, \n and \\ escapes.
#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::test {

struct CaseRow {
  // Counted from 1 with comment and blank lines included, so a failure message points at the real
  // line of the file.
  int line = 0;
  std::vector<std::string> fields;
};

inline std::string unescape_field(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the field is kept. An unknown escape drops the backslash and keeps the
    // character, which is also how a doubled backslash becomes one.
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char e = s[++i];
      out.push_back(e == 't' ? '\t' : e == 'n' ? '\n' : e);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

inline std::vector<CaseRow> read_case_table(const std::string& name) {
  const std::string path = std::string(ORVIK_TEST_DATA_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<CaseRow> rows;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    CaseRow row;
    row.line = number;
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      // After the last tab, npos - start is a huge count that substr clips to the rest of the
      // line; a line ending in a tab gives an empty last field.
      row.fields.push_back(unescape_field(line.substr(start, tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A double from Python's float.hex() text ("-0x1.8p+1", "nan", "inf").
inline double from_float_hex(std::string_view s) {
  if (s == "nan") return std::nan("");
  if (s == "inf") return INFINITY;
  if (s == "-inf") return -INFINITY;
  // The sign comes off first because it stands before the 0x, and from_chars accepts no 0x prefix:
  // "-0x1.8p+1" is parsed as 1.8p+1, or 3, and returned as -3.
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.substr(0, 2) != "0x") throw std::runtime_error("not a float.hex() text");
  s.remove_prefix(2);
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::hex);
  // from_chars stops quietly at the first character it cannot use, so the end pointer must be
  // checked as well as the error code.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    throw std::runtime_error("not a float.hex() text");
  }
  return negative ? -v : v;
}

}  // namespace orvik::test
