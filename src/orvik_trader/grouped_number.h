#pragma once
// Amounts shown to the investor with commas between thousands ("1,234,567.89").
#include <string>

#include "orvik_trader/decimal.h"

namespace orvik {

// The value rounded half to even to `places` decimals, thousands separated by commas; a
// negative value keeps its minus sign in front of the digits. Not-a-number and infinities
// give their own text.
std::string grouped(const Decimal& value, int places);

}  // namespace orvik
