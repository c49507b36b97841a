// The daily price files as every reader takes them: the week's price and regime CSVs (the
// engine's reader and its candle), the zone builder's price files, the watchlist, and the
// QQQ history the anchored-VWAP gate reads in its chart form.
#include "orvik_trader/live/v1_4/risk/avwap.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/materials/zone_builder.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace date::literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = orvik::fuzz::as_text(data, size);
  const fs::path csv = orvik::fuzz::scratch() / "qqq_5y_1d_regular_hours.csv";
  const fs::path chart = orvik::fuzz::scratch() / "qqq_avwap_full.json";
  orvik::fuzz::put(csv, bytes);
  orvik::fuzz::put(chart, bytes);

  using orvik::fuzz::answers;
  answers([&] { (void)orvik::live::load_daily_price_csv(csv, "QQQ"); });
  answers([&] { (void)orvik::live::make_candle_from_daily_csv(csv, "QQQ", 2026_y / date::March / 2); });
  answers([&] { (void)orvik::live::make_candle_from_daily_csv(csv, "QQQ"); });
  answers([&] { (void)orvik::live::load_watchlist(csv); });
  answers([&] { (void)orvik::materials::load_ohlcv(csv); });
  answers([&] { (void)orvik::materials::price_file_bars(csv); });
  (void)orvik::materials::cached_csv_usable(csv, orvik::materials::make_date(2026, 3, 2));  // never throws
  answers([&] { (void)orvik::live::load_qqq_avwap_rows(chart); });
  answers([&] { (void)orvik::live::_avwap_rows_from_chart_json(chart); });
  // The one reader that writes back: the file as it read it, with the session's row replaced.
  answers([&] {
    orvik::live::DailyCandle candle;
    candle.symbol = "QQQ";
    candle.session_date = 2026_y / date::March / 2;
    candle.open = candle.high = candle.low = candle.close = orvik::Decimal(500);
    orvik::live::upsert_daily_candle_csv(csv, candle);
  });
  return 0;
}
