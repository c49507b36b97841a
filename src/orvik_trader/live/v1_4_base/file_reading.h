#pragma once
// How the strategy's readers open their files: a missing file is a "FileNotFoundError"
// the engine tells apart from a file it cannot read or parse.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/csv.h"

namespace orvik::live {

// The file's text, or none when it is missing; a file that exists but cannot be read throws
// Error "OSError" (it is never taken as absent).
std::optional<std::string> read_text_if_present(const std::filesystem::path& path);
// The file's text; a missing file throws Error "FileNotFoundError" with `missing_message`
// (by default "No such file or directory: '<path>'").
std::string read_text_or_not_found(const std::filesystem::path& path, const std::string& missing_message = {});
CsvTable read_csv_or_not_found(const std::filesystem::path& path);

// The "timestamp" column of a daily price table: all values of eight digits are read as
// YYYYMMDD (one that is no date fails the read); otherwise as date-times, a stamp with an
// offset converted to UTC and one without taken as UTC; unreadable values give none.
std::vector<std::optional<std::chrono::sys_seconds>> read_timestamp_column(const std::filesystem::path& path,
                                                                           const CsvTable& table,
                                                                           std::size_t column);

}  // namespace orvik::live
