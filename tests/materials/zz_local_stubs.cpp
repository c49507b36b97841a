// LOCAL ONLY: stand-ins for shared helpers until they land on main.
#include <charconv>
#include <fstream>
#include "orvik_trader/csv.h"
#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/error.h"
namespace orvik {
// Small text helpers: numbers in the shortest form that reads back exactly, CSV fields and rows
// built from them, and file output.
std::string float_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + 64, v);
  std::string s(buf, r.ptr);
  // 1 becomes "1.0"; 1e+30, nan and inf contain one of these characters and stay as they are.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}
std::string csv_field(std::string_view f) {
  if (f.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(f);
  std::string o = "\"";
  // Embedded quotes are doubled: a"b becomes "a""b".
  for (char c : f) { if (c == '"') o += '"'; o += c; }
  return o + "\"";
}
std::string write_csv(const CsvRow& h, const std::vector<CsvRow>& rows, std::string_view eol) {
  std::string o;
  // Every row ends with eol, including the last.
  auto line = [&](const CsvRow& r) { for (size_t i = 0; i < r.size(); ++i) { if (i) o += ','; o += csv_field(r[i]); } o += eol; };
  line(h); for (auto& r : rows) line(r);
  return o;
}
void write_file_atomic(const fs::path& t, std::string_view c, const AtomicWriteOptions&) {
  std::ofstream f(t, std::ios::binary); f << c; if (!f) throw Error("write failed", "OSError");
}
}
