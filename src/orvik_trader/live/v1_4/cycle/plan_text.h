#pragma once
// Text pieces of the decision cycle's plan lines and alerts: name lists as the investor
// reads them in e-mails ("['AAPL', 'MSFT']"), joined names, cents and signed sigma values.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orvik_trader/decimal.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/text.h"

namespace orvik::live::plan_text {

// A bracketed list of quoted names.
inline std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + python_repr(names[i]);
  return out + "]";
}

inline std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : std::string()) + parts[i];
  return out;
}

inline json json_list(const std::vector<std::string>& names) {
  json out = json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

inline std::string cents(const Decimal& value) { return money(value).to_string(); }

inline std::string signed_2(double value) { return fmt::format("{:+.2f}", value); }

}  // namespace orvik::live::plan_text
