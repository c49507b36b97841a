#pragma once
// QQQ's anchored VWAP: anchors at deep lows that stood for a seasoning period, the
// volume-weighted mean and sigma of the typical price from the anchor on, and each
// session's z. It sets the day's open-risk cap, marks load days, and owns the QQQ
// full-history file with its once-a-day refresh.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/materials/price_history_fallback.h"
#include "orvik_trader/status.h"

namespace orvik::live {

// QQQ's days are materials::PriceBar rows. The anchored VWAP reads high, low, close and
// volume only; its readers of the cache and the regime CSV leave open at 0.

struct AvwapLine {
  double vwap = 0.0;
  double sigma = 0.0;
  double z = 0.0;
  std::string anchor_date;
  double close = 0.0;
  bool operator==(const AvwapLine&) const = default;
};
using AvwapLineSeries = std::map<std::string, AvwapLine>;

struct AvwapOptions {
  double drawdown_pct = 0.15;
  long seasoning = 126;
  std::optional<std::string> cutoff;  // only anchors dated on or before it
};
AvwapLineSeries avwap_daily_lines(const std::vector<materials::PriceBar>& rows, const AvwapOptions& options = {});
std::map<std::string, double> avwap_daily_z(const std::vector<materials::PriceBar>& rows,
                                            const AvwapOptions& options = {});

// The cap for a z: the tail cap above +2, the line cap within the band of a line, else the base.
Decimal avwap_open_risk_cap(std::optional<double> z, const Decimal& base_cap, const Decimal& line_cap,
                            const Decimal& tail_cap, const Decimal& band_width,
                            const std::vector<double>& lines = {-1.0, 0.0, 1.0});

struct EffectiveCap {
  Decimal cap;
  std::optional<double> z;
};
// The session's cap from the cache (else the regime CSV); never fails: missing history or
// any failure gives the base cap with a line through `say`.
EffectiveCap avwap_effective_open_risk_cap(const V13Config& config, const std::string& as_of, const Status& say = {});

// Readers of the history file; both raise on a missing or malformed file.
std::vector<materials::PriceBar> load_qqq_avwap_rows(const fs::path& path);
std::vector<materials::PriceBar> _avwap_rows_from_chart_json(const fs::path& path);
json _avwap_chart_json(const std::vector<materials::PriceBar>& rows);
// One line, through the atomic write with a unique temporary name: two deployments may
// refresh the same cache at once.
void _write_avwap_json(const fs::path& destination, const std::vector<materials::PriceBar>& rows);

// QQQ's whole daily history from Financial Modeling Prep (1999-03-10 to 2010-12-31 and
// 2011-01-01 to today's Eastern date, joined, one row per date, the later one kept); empty
// without an API key or data.
std::vector<materials::PriceBar> fetch_qqq_full_history_rows_fmp(Clock& clock,
                                                                  materials::PriceHistoryContext context = {});

std::vector<materials::PriceBar> _qqq_rows_from_regime_csv(const V13Config& config);

struct AvwapRefreshSources {
  std::optional<fs::path> bundled;     // the week folder's copy from the bundle
  std::optional<fs::path> regime_csv;  // the QQQ regime CSV
  // QQQ's whole daily history (fetch_qqq_full_history_rows_fmp); may throw.
  std::function<std::vector<materials::PriceBar>()> fetch_full_history;
};
// True when a usable history file exists afterwards; never raises.
bool refresh_qqq_avwap_history(const fs::path& destination, Clock& clock, const AvwapRefreshSources& sources);

// Line tokens: "main"/"0", "+1"/"1", "-1". Raises ValueError on a bad token or no token.
std::vector<std::pair<std::string, double>> avwap_parse_lines(std::string_view text);

struct AvwapTouch {
  std::string date;
  bool touched = false;
  std::string line;
  std::optional<double> dist_sigma;
  std::optional<double> z;
  std::optional<double> avwap_used;
  std::optional<double> sigma_used;
  std::string anchor_date;
};
AvwapTouch avwap_close_touch(const AvwapLineSeries& series, const std::string& date, double band,
                             const std::vector<std::pair<std::string, double>>& line_set);

struct AvwapLoadState {
  bool enabled = false;
  bool load_day = false;
  bool touched = false;
  bool first_touch = false;
  bool prev_touched = false;
  std::string line;
  std::optional<double> z;
  std::optional<double> dist_sigma;
  std::string anchor_date;
  std::string prev_date;
  double band = 0.0;
  std::string lines;
  std::string note;
  std::string source;
};
struct LoadDayOptions {
  double band = 0.15;
  std::string lines = "main,+1,-1";
  bool first_touch_only = true;
  double drawdown_pct = 0.15;
  long seasoning = 126;
};
AvwapLoadState avwap_load_day_state(const std::vector<materials::PriceBar>& rows, const std::string& session_date,
                                    const LoadDayOptions& options = {});

}  // namespace orvik::live
