#include "orvik_trader/live/v1_4_base/file_reading.h"

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"

namespace orvik::live {

std::optional<std::string> read_text_if_present(const std::filesystem::path& path) {
  ReadResult r = read_file(path);
  if (r.outcome == ReadOutcome::Missing) return std::nullopt;
  if (r.outcome == ReadOutcome::Unreadable) {
    throw Error(fmt::format("cannot read {}: {}", path.string(), r.error), "OSError");
  }
  return std::move(r.text);
}

std::string read_text_or_not_found(const std::filesystem::path& path, const std::string& missing_message) {
  if (auto text = read_text_if_present(path)) return std::move(*text);
  throw Error(missing_message.empty() ? fmt::format("No such file or directory: '{}'", path.string()) : missing_message,
              "FileNotFoundError");
}

CsvTable read_csv_or_not_found(const std::filesystem::path& path) {
  return parse_csv(read_text_or_not_found(path));
}

}  // namespace orvik::live
