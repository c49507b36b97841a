/*
 * Joins the configured week folder, the price directory and the symbol's file name into a path,
 * without checking that it exists.
 */
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"

#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/materials/week_layout.h"

namespace orvik::live {

std::filesystem::path _source_price_csv_path(const V13Config& config, std::string_view symbol) {
  return config.paths.week_dir / materials::SOURCE_PRICE_DIR / materials::price_file_name(symbol);
}

}  // namespace orvik::live
