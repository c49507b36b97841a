#include "orvik_trader/materials/zone_files.h"

#include <string>

#include "orvik_trader/files.h"

namespace orvik::materials {

std::string_view platform_eol() {
#ifdef _WIN32
  return "\r\n";
#else
  return "\n";
#endif
}

void write_csv_file(const std::filesystem::path& path, const CsvRow& header,
                    const std::vector<CsvRow>& rows, const AtomicWriteOptions& options) {
  if (header.empty()) {
    write_file_atomic(path, platform_eol(), options);
    return;
  }
  write_file_atomic(path, write_csv(header, rows, platform_eol()), options);
}

void write_text_file(const std::filesystem::path& path, std::string_view text, const AtomicWriteOptions& options) {
  const std::string_view eol = platform_eol();
  if (eol == "\n") {
    write_file_atomic(path, text, options);
    return;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += eol;
    else out += c;
  }
  write_file_atomic(path, out, options);
}

}  // namespace orvik::materials
