#include "orvik_trader/live/v1_4/book/watchlist_merge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "orvik_trader/csv.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/zone_snapshot.h"
#include "orvik_trader/live/v1_4_v2/earnings_calendar.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace fs = std::filesystem;
using materials::is_valid_ticker;
using materials::user_ticker_form;

namespace {

void say_line(const Status& say, const std::string& line) {
  if (say) say(line);
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The last file in name order whose name starts with `prefix`, holds `mark` after it and
// ends with `suffix`.
std::optional<fs::path> last_matching(const fs::path& folder, std::string_view prefix, std::string_view mark,
                                      std::string_view suffix) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  std::optional<fs::path> best;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0) continue;
    if (name.substr(name.size() - suffix.size()) != suffix) continue;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!mark.empty() && middle.find(mark) == std::string::npos) continue;
    if (!best || name > best->filename().string()) best = entry.path();
  }
  return best;
}

std::optional<CsvTable> read_table(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  try {
    return parse_csv(read_file_or_throw(*path));
  } catch (...) {
    return std::nullopt;
  }
}

std::string cell(const CsvTable& t, const CsvRow& row, std::string_view column) {
  auto c = t.column(column);
  return c && *c < row.size() ? row[*c] : std::string();
}

bool truthy(std::string_view text) {
  const std::string t = ascii_lower(trim_view(text));
  return t == "true" || t == "1" || t == "yes";
}

std::optional<double> number_of(std::string_view text) {
  const std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double v = std::stod(t, &used);
    if (used != t.size() || std::isnan(v)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

double number_or_zero(std::string_view text) { return number_of(text).value_or(0.0); }

// The evidence column, or the one that stands for it when it is absent.
std::string evidence_cell(const CsvTable& t, const CsvRow& row, std::string_view column) {
  static const std::map<std::string, std::string, std::less<>> stand_in = {
      {"ret_63d", "ret_64d"},         {"ret_126d", "ret_128d"},         {"rel_spy_63d", "rel_spy_64d"},
      {"rel_qqq_63d", "rel_qqq_64d"}, {"rel_spy_126d", "rel_spy_128d"}, {"rel_qqq_126d", "rel_qqq_128d"}};
  if (t.column(column)) return cell(t, row, column);
  auto it = stand_in.find(column);
  return it != stand_in.end() ? cell(t, row, it->second) : std::string();
}

std::vector<double> percentile_ranks(const std::vector<double>& v) {
  const double n = static_cast<double>(v.size());
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    double below = 0, equal = 0;
    for (double x : v) {
      if (x < v[i]) ++below;
      if (x == v[i]) ++equal;
    }
    out[i] = (below + (equal + 1) / 2) / n;
  }
  return out;
}

double pullback_score(std::string_view pct_from_high) {
  const double x = std::max(0.0, -number_or_zero(pct_from_high));
  if (x < 0.03) return 0.3 * x / 0.03;
  if (x < 0.05) return 0.3 + 0.7 * (x - 0.03) / 0.02;
  if (x <= 0.25) return 1.0;
  if (x <= 0.40) return std::max(0.0, 1 - (x - 0.25) / 0.15);
  return 0.0;
}

std::optional<fs::path> evidence_file(const fs::path& folder) {
  return last_matching(folder, "top50_estimate_evidence_", "", ".csv");
}

// The evidence rows with each row's score, in file order.
struct ScoredRow {
  std::string ticker;
  double score = 0;
  CsvRow row;
};

std::vector<ScoredRow> scored_evidence(const fs::path& folder, CsvTable* table_out = nullptr) {
  auto table = read_table(evidence_file(folder));
  if (!table || !table->column("ticker") || table->rows.empty()) return {};
  const CsvTable& t = *table;
  const std::size_t n = t.rows.size();
  std::vector<double> hps(n), rs(n), mom(n), r21(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CsvRow& r = t.rows[i];
    hps[i] = number_or_zero(evidence_cell(t, r, "high_performance_score"));
    rs[i] = (number_or_zero(evidence_cell(t, r, "rel_spy_63d")) + number_or_zero(evidence_cell(t, r, "rel_qqq_63d"))) / 2;
    mom[i] = number_or_zero(evidence_cell(t, r, "ret_63d"));
    r21[i] = number_or_zero(evidence_cell(t, r, "ret_21d"));
  }
  const auto p_hps = percentile_ranks(hps), p_rs = percentile_ranks(rs), p_mom = percentile_ranks(mom),
             p_r21 = percentile_ranks(r21);
  std::vector<ScoredRow> out;
  for (std::size_t i = 0; i < n; ++i) {
    const CsvRow& r = t.rows[i];
    double score = (0.30 * p_hps[i] + 0.25 * p_rs[i] + 0.25 * p_mom[i] + 0.10 * p_r21[i] +
                    0.10 * pullback_score(cell(t, r, "pct_from_52w_high"))) *
                   100;
    if (auto stored = number_of(cell(t, r, "rs_trend_score"))) score = *stored;
    out.push_back({user_ticker_form(cell(t, r, "ticker")), score, r});
  }
  if (table_out) *table_out = t;
  return out;
}

std::map<std::string, double> insider_bumps(const fs::path& folder) {
  std::map<std::string, double> out;
  auto table = read_table(last_matching(folder, "paper_trade_watchlist_active_", "", ".csv"));
  if (!table || !table->column("ticker")) return out;
  for (const CsvRow& r : table->rows) out[user_ticker_form(cell(*table, r, "ticker"))] = number_or_zero(cell(*table, r, "insider_bump"));
  return out;
}

fs::path evidence_folder(const V13Config& config) { return config.paths.watchlist_path.parent_path(); }

std::vector<std::string> load_active(const V13Config& config) {
  if (config.paths.watchlist_path.empty() || !fs::exists(config.paths.watchlist_path)) return {};
  return load_watchlist(config.paths.watchlist_path);
}

void write_watchlist(const V13Config& config, const std::vector<std::string>& list, Clock& clock) {
  std::string text;
  for (const auto& t : list) text += t + "\n";
  fs::create_directories(config.paths.watchlist_path.parent_path());
  _atomic_write_text(config.paths.watchlist_path, text, clock);
}

bool zone_file_exists(const V13Config& config, const std::string& t) {
  std::error_code ec;
  return fs::exists(daily_zones_path(config.paths.zones_dir, t), ec);
}

// The zone folder of a ticker, only when it lies directly inside the zones folder.
std::optional<fs::path> zone_folder_inside(const V13Config& config, const std::string& t) {
  if (!is_valid_ticker(t)) return std::nullopt;
  const fs::path folder = config.paths.zones_dir / materials::safe_name(t);
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(config.paths.zones_dir, ec);
  if (ec) return std::nullopt;
  const fs::path target = fs::weakly_canonical(folder, ec);
  if (ec || target.parent_path() != root || target == root) return std::nullopt;
  return folder;
}

std::map<std::string, std::int64_t> rank_map(const std::vector<std::string>& ranking) {
  std::map<std::string, std::int64_t> out;
  for (std::size_t i = 0; i < ranking.size(); ++i) out.emplace(ranking[i], static_cast<std::int64_t>(i));
  return out;
}

std::int64_t rank_of(const std::map<std::string, std::int64_t>& ranks, const std::string& t) {
  auto it = ranks.find(t);
  return it == ranks.end() ? UNRANKED_PICK : it->second;
}

// User picks in user-pick order, then the other names by rank (unranked last, in order).
std::vector<std::string> conviction_order(const std::vector<std::string>& list, const std::vector<std::string>& picks,
                                          const std::map<std::string, std::int64_t>& ranks) {
  std::vector<std::string> out;
  for (const auto& p : picks)
    if (contains(list, p) && !contains(out, p)) out.push_back(p);
  std::vector<std::string> rest;
  for (const auto& t : list)
    if (!contains(picks, t)) rest.push_back(t);
  std::stable_sort(rest.begin(), rest.end(),
                   [&](const std::string& a, const std::string& b) { return rank_of(ranks, a) < rank_of(ranks, b); });
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<std::string> valid_only(const std::vector<std::string>& names, const Status& say, const char* where) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (is_valid_ticker(n)) {
      out.push_back(n);
    } else {
      say_line(say, fmt::format("USER-WATCHLIST: ignored \"{}\" from {}: not a valid ticker.", n, where));
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> _latest_active_watchlist_csv(const fs::path& week_dir) {
  return last_matching(week_dir / materials::ACTIVE_WATCHLIST_DIR, "paper_trade_watchlist_active_", "STRICT", ".csv");
}

std::map<std::string, double> _evidence_rs_trend_scores(const fs::path& folder) {
  std::map<std::string, double> scores;
  for (const ScoredRow& r : scored_evidence(folder)) scores[r.ticker] = r.score;
  for (const auto& [t, bump] : insider_bumps(folder)) {
    auto it = scores.find(t);
    if (bump > 0 && it != scores.end()) it->second += bump;
  }
  return scores;
}

std::vector<std::string> _rs_filtered_backfill_candidates(const fs::path& folder, const std::set<std::string>& exclude,
                                                          std::int64_t needed, Clock& clock) {
  std::vector<std::string> out;
  if (needed < 1) return out;
  CsvTable table;
  std::vector<ScoredRow> rows = scored_evidence(folder, &table);
  if (rows.empty()) return out;
  const std::map<std::string, double> scores = _evidence_rs_trend_scores(folder);
  for (auto& r : rows)
    if (scores.count(r.ticker)) r.score = scores.at(r.ticker);
  std::stable_sort(rows.begin(), rows.end(), [](const ScoredRow& a, const ScoredRow& b) { return a.score > b.score; });
  for (const ScoredRow& r : rows) {
    if (static_cast<std::int64_t>(out.size()) >= needed) break;
    const std::string& t = r.ticker;
    if (t.empty() || t == "NAN" || exclude.count(t) || contains(out, t) || !is_valid_ticker(t)) continue;
    const std::string gate = ascii_lower(trim(cell(table, r.row, "rs_gate_pass")));
    if (gate == "false") continue;
    if (gate != "true") {
      const double fl = number_or_zero(cell(table, r.row, "float_shares_yahoo"));
      const double close = number_or_zero(cell(table, r.row, "close"));
      if (fl < 100000000.0) continue;
      if (fl * close < 10000000000.0) continue;
      if (!(number_or_zero(cell(table, r.row, "last_reported_qtr_revenue_growth_dollars")) > 0)) continue;
      bool fund = false;
      try {
        fund = is_no_earnings_symbol(clock, t);
      } catch (...) {
      }
      if (!fund && !(number_or_zero(cell(table, r.row, "latest_actual_eps")) > 0)) continue;
    }
    out.push_back(t);
  }
  return out;
}

std::pair<std::set<std::string>, std::set<std::string>> _watchlist_provenance(const V13Config& config, Clock& clock,
                                                                              std::size_t max_watchlist) {
  auto table = read_table(_latest_active_watchlist_csv(config.paths.week_dir));
  if (!table || !table->column("ticker")) return {};
  std::set<std::string> user, supported;
  for (const CsvRow& r : table->rows) {
    const std::string t = user_ticker_form(cell(*table, r, "ticker"));
    if (truthy(cell(*table, r, "user_watchlist_priority"))) user.insert(t);
    if (table->column("v13_membership_pass") && truthy(cell(*table, r, "v13_membership_pass"))) supported.insert(t);
  }
  if (!table->column("v13_membership_pass")) {
    try {
      for (const auto& t : _rs_filtered_backfill_candidates(evidence_folder(config), {},
                                                            static_cast<std::int64_t>(max_watchlist), clock))
        supported.insert(t);
    } catch (...) {
    }
  }
  return {user, supported};
}

double _user_pick_momentum_return(const V13Config& config, const std::string& symbol, std::size_t lookback) {
  constexpr double none = -std::numeric_limits<double>::infinity();
  try {
    if (!is_valid_ticker(symbol)) return none;
    const CsvTable t = parse_csv(read_file_or_throw(_daily_source_path(config, symbol)));
    std::optional<std::size_t> col;
    for (const char* name : {"close", "Close", "adj_close", "Adj Close"})
      if ((col = t.column(name))) break;
    if (!col) return none;
    std::vector<double> closes;
    for (const CsvRow& r : t.rows)
      if (*col < r.size())
        if (auto v = number_of(r[*col])) closes.push_back(*v);
    if (closes.size() < 2) return none;
    const std::size_t n = std::min(lookback, closes.size() - 1);
    const double earlier = closes[closes.size() - 1 - n];
    if (earlier == 0) return none;
    return closes.back() / earlier - 1;
  } catch (...) {
    return none;
  }
}

std::vector<std::string> _user_pick_priority_order(const V13Config& config, const std::vector<std::string>& names) {
  if (names.size() <= 1) return names;
  const auto scores = _evidence_rs_trend_scores(evidence_folder(config));
  std::vector<std::pair<double, std::string>> scored, others;
  for (const auto& n : names) {
    auto it = scores.find(n);
    if (it != scores.end()) {
      scored.emplace_back(it->second, n);
    } else {
      others.emplace_back(_user_pick_momentum_return(config, n), n);
    }
  }
  auto by = [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
  std::sort(scored.begin(), scored.end(), by);
  std::sort(others.begin(), others.end(), by);
  std::vector<std::string> out;
  for (const auto& p : scored) out.push_back(p.second);
  for (const auto& p : others) out.push_back(p.second);
  return out;
}

UserWatchlistDiff diff_user_watchlist(const std::vector<std::string>& current_user_in,
                                      const std::vector<std::string>& active_in,
                                      const std::vector<std::string>& prev_user_in, const std::set<std::string>& held_in,
                                      const std::set<std::string>& algo_eligible_in, std::size_t max_watchlist) {
  auto up = [](const std::vector<std::string>& v) {
    std::vector<std::string> o;
    for (const auto& s : v) o.push_back(normalize_symbol(s));
    return o;
  };
  auto up_set = [](const std::set<std::string>& v) {
    std::set<std::string> o;
    for (const auto& s : v) o.insert(normalize_symbol(s));
    return o;
  };
  const auto current = up(current_user_in), active = up(active_in), prev = up(prev_user_in);
  const auto held = up_set(held_in), eligible = up_set(algo_eligible_in);
  UserWatchlistDiff d;
  std::set<std::string> dropped;
  for (const auto& p : prev)
    if (!contains(current, p) && !eligible.count(p)) dropped.insert(p);
  std::vector<std::string> work;
  for (const auto& t : active) {
    if (dropped.count(t)) {
      d.to_remove.push_back(t);
    } else {
      work.push_back(t);
    }
  }
  std::set<std::string> protected_names = held;
  protected_names.insert(current.begin(), current.end());
  for (const auto& pick : current) {
    if (contains(work, pick)) continue;
    const WatchlistEvictionResult ev = apply_watchlist_eviction(work, pick, protected_names, max_watchlist);
    work = ev.watchlist;
    d.to_add.push_back(pick);
    if (ev.evicted) d.evicted.push_back(*ev.evicted);
  }
  for (const auto& pick : current)
    if (contains(work, pick)) d.final_watchlist.push_back(pick);
  for (const auto& t : work)
    if (!contains(current, t)) d.final_watchlist.push_back(t);
  d.changed = !d.to_add.empty() || !d.to_remove.empty() || !d.evicted.empty();
  return d;
}

bool user_watchlist_diverged(const V13Config& config, const fs::path& user_watchlist_path) {
  try {
    std::set<std::string> current;
    for (const auto& t : _load_user_symbols(user_watchlist_path))
      if (is_valid_ticker(t)) current.insert(t);
    const ReadResult r = read_file(config.paths.week_dir / materials::USER_WATCHLIST_APPLIED_FILE);
    if (r.outcome != ReadOutcome::Ok) return true;
    const json applied = json::parse(r.text);
    std::set<std::string> was;
    if (applied.is_object() && applied.contains("user") && applied["user"].is_array())
      for (const auto& t : applied["user"])
        if (t.is_string()) was.insert(t.get<std::string>());
    return current != was;
  } catch (...) {
    return true;
  }
}

bool apply_conviction_watchlist_order(const V13Config& config, Clock& clock,
                                      const std::optional<fs::path>& user_watchlist_path) {
  const std::vector<std::string> list = load_active(config);
  if (list.empty()) return false;
  std::vector<std::string> picks;
  for (const auto& t : _load_user_symbols(user_watchlist_path))
    if (contains(list, t)) picks.push_back(t);
  picks = _user_pick_priority_order(config, picks);
  std::vector<std::string> ranking;
  try {
    ranking = _rs_filtered_backfill_candidates(evidence_folder(config), {picks.begin(), picks.end()},
                                               static_cast<std::int64_t>(std::max<std::size_t>(1, 2 * list.size())), clock);
  } catch (...) {
  }
  const auto order = conviction_order(list, picks, rank_map(ranking));
  if (order == list) return false;
  write_watchlist(config, order, clock);
  return true;
}

UserWatchlistReconcileResult reconcile_user_watchlist(const V13Config& config, Clock& clock,
                                                      const std::optional<fs::path>& user_watchlist_path,
                                                      const Status& say, const WatchlistZoneBuild& build_zone,
                                                      std::size_t max_watchlist) {
  UserWatchlistReconcileResult result;
  if (v13_is_consumer_deployment()) {
    say_line(say, "V1.4-Risky: user-watchlist reconcile skipped \xe2\x80\x94 consumer deployment (the MAIN bot applies "
                  "UserWatchlist edits to the shared materials; this bot consumes them).");
    return result;
  }
  // Only the weekly build (or a bundle's install) makes a week folder; before it there is no
  // list to merge into, and the applied record waits for the week it belongs to.
  if (std::error_code ec; !fs::is_directory(config.paths.week_dir, ec)) {
    say_line(say, "USER-WATCHLIST: no week's materials are installed yet (" + config.paths.week_dir.string() +
                      " does not exist); the reconcile runs once the weekly build has made the week.");
    return result;
  }
  // Inputs. Every ticker is checked before it can name a path.
  const std::vector<std::string> active = valid_only(load_active(config), say, "the active watchlist");
  const std::vector<std::string> user_raw = _load_user_symbols(user_watchlist_path);
  const std::vector<std::string> current = valid_only(user_raw, say, "UserWatchlist.txt");
  const ManagedBook book = load_v13_state(config.paths.state_path, clock, state_alert_for(config, clock));
  // In the list's form: the book keeps "BRK.B" or the broker's "BRK B", the list "BRK-B".
  std::set<std::string> held;
  for (const auto& [sym, p] : book) held.insert(do_not_manage_form(sym));
  const auto [build_user, supported] = _watchlist_provenance(config, clock, max_watchlist);
  std::vector<std::string> prev(build_user.begin(), build_user.end());
  {
    const ReadResult r = read_file(config.paths.week_dir / materials::USER_WATCHLIST_APPLIED_FILE);
    if (r.outcome == ReadOutcome::Ok) {
      try {
        const json applied = json::parse(r.text);
        prev.clear();
        if (applied.is_object() && applied.contains("user") && applied["user"].is_array())
          for (const auto& t : applied["user"])
            if (t.is_string()) prev.push_back(user_ticker_form(t.get<std::string>()));
      } catch (...) {
        prev.assign(build_user.begin(), build_user.end());
      }
    }
  }
  prev = valid_only(prev, say, "the applied record");

  result.diff = diff_user_watchlist(current, active, prev, held, supported, max_watchlist);
  std::set<std::string> removed_by_user;
  for (const auto& p : prev)
    if (!contains(current, p)) removed_by_user.insert(p);
  for (const auto& t : removed_by_user)
    if (supported.count(t))
      say_line(say, fmt::format("USER-WATCHLIST {}: removed from your list but still passes the bot's own selection "
                                "\xe2\x80\x94 kept on the watchlist (demoted below your names); position + zones "
                                "retained.",
                                t));

  std::set<std::string> build_tried;
  auto build = [&](const std::string& t) {
    if (build_tried.count(t)) return;
    build_tried.insert(t);
    try {
      if (build_zone(t)) result.zones_built.push_back(t);
    } catch (const std::exception& e) {
      say_line(say, fmt::format("USER-WATCHLIST {}: zone build failed ({}).", t, describe(e)));
    }
  };
  for (const auto& t : current) {
    if (zone_file_exists(config, t)) continue;
    if (!build_zone) {
      say_line(say, fmt::format("USER-WATCHLIST {}: 1d zones missing and no zone builder available \xe2\x80\x94 it will "
                                "be skipped at 3:55 until zoned.",
                                t));
    } else {
      say_line(say, fmt::format("USER-WATCHLIST {}: building 1d zones for user ticker.", t));
      build(t);
    }
  }

  std::set<std::string> dropped;
  for (const auto& t : removed_by_user)
    if (!supported.count(t)) dropped.insert(t);
  bool held_dropped = false;
  for (const auto& t : dropped) {
    if (!held.count(t)) continue;
    held_dropped = true;
    say_line(say, fmt::format("USER-WATCHLIST {}: removed from your list (not bot-eligible) \xe2\x80\x94 DELISTED for new "
                              "entries, but the open position stays fully managed (stop/CPP/trail/regime exits) until "
                              "the bot exits it or you close it manually at the broker.",
                              t));
    emit_event(config, clock, "user_watchlist",
               fmt::format("{}: removed from watchlist; open position KEPT under full bot management (no new entries; "
                           "exits by bot logic or manual close only)",
                           t),
               json{{"symbol", t}, {"kind", "remove_keep_managed"}});
  }

  if (result.diff.changed) {
    write_watchlist(config, result.diff.final_watchlist, clock);
    for (const auto& t : result.diff.to_add) {
      emit_event(config, clock, "user_watchlist", fmt::format("added {} to active watchlist", t),
                 json{{"symbol", t}, {"kind", "add"}});
      if (zone_file_exists(config, t) || contains(result.zones_built, t)) {
        say_line(say, fmt::format("USER-WATCHLIST: added {} to the active watchlist (entry-eligible at 3:55).", t));
      } else {
        say_line(say, fmt::format("USER-WATCHLIST: added {} to the active watchlist, but its 1d zones could not be "
                                  "built: NOT entry-eligible (skipped at 3:55 until its zones exist; the next "
                                  "reconcile tries again).",
                                  t));
      }
    }
    for (const auto& t : result.diff.to_remove) {
      emit_event(config, clock, "user_watchlist", fmt::format("removed {} from active watchlist", t),
                 json{{"symbol", t}, {"kind", "remove"}});
      say_line(say, fmt::format("USER-WATCHLIST: removed {} from the active watchlist.", t));
    }
    for (const auto& t : result.diff.evicted)
      say_line(say, fmt::format("USER-WATCHLIST: evicted least-important unheld name {} to make room for a user ticker.", t));
  }

  // Refill.
  std::vector<std::string> list = result.diff.changed ? result.diff.final_watchlist : active;
  std::vector<std::string> ranking;
  try {
    ranking = _rs_filtered_backfill_candidates(evidence_folder(config), {current.begin(), current.end()},
                                               static_cast<std::int64_t>(2 * max_watchlist), clock);
  } catch (const std::exception& e) {
    say_line(say, fmt::format("USER-WATCHLIST: eligible-name scan failed ({}); watchlist stays at {}/{}.", describe(e),
                              list.size(), max_watchlist));
  }
  const auto ranks = rank_map(ranking);
  for (const auto& t : ranking) {
    // A name the investor dropped in this merge loses its zones below; refilling it would
    // list it without any.
    if (contains(list, t) || contains(current, t) || dropped.count(t)) continue;
    std::optional<std::string> weakest;
    if (list.size() >= max_watchlist) {
      std::int64_t worst = -1;
      for (const auto& name : list) {
        if (contains(current, name) || held.count(name)) continue;
        const std::int64_t r = rank_of(ranks, name);
        if (r > worst) {
          worst = r;
          weakest = name;
        }
      }
      if (!weakest) break;
      if (!(rank_of(ranks, t) < worst)) continue;
      list.erase(std::find(list.begin(), list.end(), *weakest));
    }
    list.push_back(t);
    result.backfilled.push_back(t);
    emit_event(config, clock, "user_watchlist",
               fmt::format("added {} as a bot pick (next-ranked eligible){}", t,
                           weakest ? fmt::format("; dropped weakest unheld {}", *weakest) : ""),
               json{{"symbol", t}, {"kind", weakest ? "restore" : "backfill"}});
    say_line(say, fmt::format("USER-WATCHLIST: added {} as a bot pick (passes the gate){}", t,
                              weakest ? fmt::format("; dropped the weakest unheld name {}.", *weakest)
                                      : std::string(" to keep the list full.")));
    if (!zone_file_exists(config, t)) {
      if (!build_zone) {
        say_line(say, fmt::format("USER-WATCHLIST {}: 1d zones missing and no zone builder available \xe2\x80\x94 skipped "
                                  "at 3:55 until zoned.",
                                  t));
      } else {
        build(t);
      }
    }
  }

  const std::vector<std::string> picks_in_order = _user_pick_priority_order(config, current);
  const std::vector<std::string> ordered = conviction_order(list, picks_in_order, ranks);
  const bool reordered = ordered != active;
  if (!result.backfilled.empty() || reordered) write_watchlist(config, ordered, clock);
  if (result.backfilled.empty() && ordered.size() < max_watchlist)
    say_line(say, fmt::format("USER-WATCHLIST: watchlist at {}/{} and no eligible name passed the gates (pool exhausted).",
                              ordered.size(), max_watchlist));

  for (const auto& t : dropped) {
    const auto folder = zone_folder_inside(config, t);
    std::error_code ec;
    if (!folder || !fs::exists(*folder, ec)) continue;
    try {
      fs::remove_all(*folder);
      result.zones_deleted.push_back(t);
    } catch (const std::exception& e) {
      say_line(say, fmt::format("USER-WATCHLIST {}: could not delete zones ({}).", t, e.what()));
    }
  }

  try {
    json record = json::object();
    // What was applied: the names taken, not the ones refused as no ticker (those are
    // reported at every reconcile, but never counted as a change of the list).
    record["user"] = current;
    record["applied_at"] = iso_eastern(clock.utc_now(), true);
    _atomic_write_text(config.paths.week_dir / materials::USER_WATCHLIST_APPLIED_FILE,
                       dump_json(record, JsonStyle{-1, true, false}), clock);
  } catch (...) {
    // The old record stays in force.
  }

  result.applied = result.diff.changed || !result.zones_built.empty() || !result.zones_deleted.empty() ||
                   !result.backfilled.empty() || reordered;
  if (!result.applied && !held_dropped)
    say_line(say, "USER-WATCHLIST: active watchlist already matches UserWatchlist.txt (no add/remove).");
  return result;
}

}  // namespace orvik::live
