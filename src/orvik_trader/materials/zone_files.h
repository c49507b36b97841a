#pragma once
// How the zone builder's text files reach the disk: whole, through the atomic write, with
// the platform's line ending.
#include <filesystem>
#include <string_view>
#include <vector>

#include "orvik_trader/csv.h"
#include "orvik_trader/files.h"

namespace orvik::materials {

// "\r\n" on Windows, "\n" elsewhere.
std::string_view platform_eol();

// Header and rows as CSV, replacing the file whole. An empty header writes one empty line
// (a table without columns).
void write_csv_file(const std::filesystem::path& path, const CsvRow& header,
                    const std::vector<CsvRow>& rows, const AtomicWriteOptions& options = {});

// Text whose lines are joined by "\n", with each line end written as the platform's.
void write_text_file(const std::filesystem::path& path, std::string_view text,
                     const AtomicWriteOptions& options = {});

}  // namespace orvik::materials
