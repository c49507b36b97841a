#pragma once
// The TradingView chart script (Pine, language version 6) that draws a symbol's kept zone
// segments as boxes on the investor's daily chart.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/materials/zone_segments.h"

namespace orvik::materials {

// Fill code 1..7 (strong/normal/weak support, strong/normal/weak resistance, broken) and
// border code 1..3 (support, resistance, broken) of a segment.
int pine_fill_code(const ZoneSegment& s);
int pine_border_code(const ZoneSegment& s);

// The script text, lines joined by "\n" with a final line end.
std::string pine_script(std::string_view ticker, const std::vector<ZoneSegment>& kept);

// Writes pine_script(...) to `path` with the platform's line ending.
void write_pine(std::string_view ticker, const std::vector<ZoneSegment>& kept,
                const std::filesystem::path& path, const AtomicWriteOptions& options = {});

}  // namespace orvik::materials
