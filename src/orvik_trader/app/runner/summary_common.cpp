#include "orvik_trader/app/runner/summary_common.h"

#include <cmath>

#include <fmt/format.h>

#include "orvik_trader/config.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/v1_4/state/numbers.h"

namespace orvik::app::runner::summary_detail {

std::optional<double> positive_number(const json& value) {
  if (value.is_null() || value.is_boolean()) return std::nullopt;
  const std::optional<double> v = parse_float(live::value_text(value));
  if (!v || !std::isfinite(*v) || *v <= 0.0) return std::nullopt;
  return v;
}

std::optional<double> positive_field(const json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  const auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  return positive_number(*it);
}

std::string field_text(const json& row, const char* key) {
  if (!row.is_object()) return "";
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return live::value_text(*it);
}

std::string eastern_day(Clock& clock) { return iso_date(eastern_date(clock.utc_now())); }

double round_cents(double value) {
  if (!std::isfinite(value)) return value;
  return decimal_from(value).round_places(2, Rounding::HalfEven).to_double();
}

bool report_delivered(const live::SenderHandle& mail, std::string_view what, bool unwanted_is_done,
                      const Status& status) {
  if (!mail) return false;
  if (mail->held_back() && unwanted_is_done) return true;
  const bool ended = live::wait_sender(mail, live::SENDER_WAIT_S);
  if (ended && mail->delivered()) return true;
  std::string why = mail->held_back() ? std::string("alert e-mails are held back in this run")
                    : ended            ? mail->failure()
                                       : std::string("still sending after the wait");
  if (why.empty()) why = "not sent";
  say(status, fmt::format("V1.4 {} NOT delivered ({}); it is still owed and is sent again at the next wake.", what, why));
  return false;
}

}  // namespace orvik::app::runner::summary_detail
