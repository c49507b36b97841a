#include "orvik_trader/grouped_number.h"

namespace orvik {

std::string grouped(const Decimal& value, int places) {
  if (!value.is_finite()) return value.to_string();
  std::string text = value.round_places(places, Rounding::HalfEven).to_fixed();
  std::string sign;
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  std::size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  std::string rest = point == std::string::npos ? std::string() : text.substr(point);
  std::string out;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(whole[i]);
  }
  return sign + out + rest;
}

}  // namespace orvik
