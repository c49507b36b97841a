#pragma once
// The daily price row every reader of price history shares: the price files, the fetched
// history and the QQQ anchored-VWAP history all hold their days as these.
#include "orvik_trader/materials/series.h"

namespace orvik::materials {

// One trading day: the date at midnight (no zone), prices in US dollars, volume in shares;
// a missing number is NaN.
struct PriceBar {
  DateTime date{};
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  bool operator==(const PriceBar&) const = default;
};

}  // namespace orvik::materials
