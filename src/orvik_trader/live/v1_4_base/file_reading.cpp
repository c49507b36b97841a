#include "orvik_trader/live/v1_4_base/file_reading.h"

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"

namespace orvik::live {

std::string read_text_or_not_found(const std::filesystem::path& path) {
  ReadResult r = read_file(path);
  switch (r.outcome) {
    case ReadOutcome::Ok:
      return std::move(r.text);
    case ReadOutcome::Missing:
      throw Error(fmt::format("No such file or directory: '{}'", path.string()), "FileNotFoundError");
    case ReadOutcome::Unreadable:
      break;
  }
  throw Error(fmt::format("cannot read {}: {}", path.string(), r.error), "OSError");
}

CsvTable read_csv_or_not_found(const std::filesystem::path& path) {
  return parse_csv(read_text_or_not_found(path));
}

}  // namespace orvik::live
