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

// The file's text; throws Error "FileNotFoundError" when missing, "OSError" when unreadable.
std::string read_text_or_not_found(const std::filesystem::path& path);
CsvTable read_csv_or_not_found(const std::filesystem::path& path);

// The "timestamp" column of a daily price table: all values of eight digits are read as
// YYYYMMDD (one that is no date fails the read); otherwise as date-times, a stamp with an
// offset converted to UTC and one without taken as UTC; unreadable values give none.
std::vector<std::optional<std::chrono::sys_seconds>> read_timestamp_column(const std::filesystem::path& path,
                                                                           const CsvTable& table,
                                                                           std::size_t column);

}  // namespace orvik::live
