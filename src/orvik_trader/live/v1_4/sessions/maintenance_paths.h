#pragma once
// Where after-close maintenance keeps a symbol's daily price file in the week folder.
#include <filesystem>
#include <string_view>

#include "orvik_trader/live/v1_4/state/records.h"

namespace orvik::live {

// The week's "04_source_price_data/<SAFE>_5y_1d_yahoo.csv", named through the one helper
// the zone builder writes with (materials::price_file_name), so the engine reads and
// backfills the very file the builder makes (BRK.B -> BRK_B_5y_1d_yahoo.csv). The file
// need not exist.
std::filesystem::path _source_price_csv_path(const V13Config& config, std::string_view symbol);

}  // namespace orvik::live
