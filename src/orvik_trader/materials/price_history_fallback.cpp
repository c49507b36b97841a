// Which source's answer a price history request uses.
#include <algorithm>

#include "orvik_trader/error.h"
#include "orvik_trader/materials/price_history_fallback.h"
#include "orvik_trader/paths.h"

namespace orvik::materials {

PriceHistoryState& process_price_history_state() {
  static PriceHistoryState state(env_file());
  return state;
}

std::vector<PriceBar> sort_price_rows(std::vector<PriceBar> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const PriceBar& a, const PriceBar& b) { return a.date < b.date; });
  std::vector<PriceBar> out;
  out.reserve(rows.size());
  for (const PriceBar& r : rows) {
    if (!out.empty() && out.back().date == r.date) {
      out.back() = r;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

bool yahoo_history_insufficient(const std::vector<PriceBar>& table, DateTime start, DateTime end) {
  if (table.empty()) return true;
  const long long window_days = std::max<long long>(1, days_between(start, end));
  if (window_days < MIN_WINDOW_DAYS_FOR_CHECK) return false;
  if (table.size() < MIN_USEFUL_ROWS) return true;
  const auto [first, last] = std::minmax_element(
      table.begin(), table.end(), [](const PriceBar& a, const PriceBar& b) { return a.date < b.date; });
  const long long span_days = days_between(first->date, last->date);
  return static_cast<double>(span_days) < SPAN_FRACTION * static_cast<double>(window_days);
}

FetchedHistory fetch_fallback_daily_frame(std::string_view symbol, DateTime start, DateTime end,
                                          const PriceHistoryContext& context) {
  std::vector<PriceBar> web = fetch_fmp_daily_frame(symbol, start, end, context);
  if (!yahoo_history_insufficient(web, start, end)) return {std::move(web), "fmp"};
  std::vector<PriceBar> broker = fetch_ibkr_daily_frame(symbol, start, end, context);
  if (broker.size() > web.size()) return {std::move(broker), "ibkr"};
  if (!web.empty()) return {std::move(web), "fmp"};
  return {};
}

std::function<FetchedHistory(const std::string&, const std::string&, const std::string&, const Status&)>
online_daily_history(PriceHistoryContext base) {
  return [base = std::move(base)](const std::string& symbol, const std::string& start, const std::string& end,
                                  const Status& out) {
    const std::optional<date::year_month_day> first = parse_iso_date(start);
    const std::optional<date::year_month_day> last = parse_iso_date(end);
    if (!first || !last) throw ValueError("price window " + start + " .. " + end + " is no pair of YYYY-MM-DD dates");
    PriceHistoryContext context = base;
    context.out = out;
    return fetch_fallback_daily_frame(symbol, DateTime{date::sys_days{*first}}, DateTime{date::sys_days{*last}}, context);
  };
}

}  // namespace orvik::materials
