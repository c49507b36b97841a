// The zone builder's run over a watchlist, its command line and its summary files.
#include "orvik_trader/materials/zone_builder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/materials/pine_script.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/materials/zone_build_pool.h"
#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/materials/zone_engine/engine.h"
#include "orvik_trader/materials/zone_files.h"
#include "orvik_trader/materials/zone_segments.h"
#include "orvik_trader/program_info.h"
#include "orvik_trader/materials/text.h"
#include "orvik_trader/symbols.h"

namespace orvik::materials {

namespace {

constexpr std::string_view kUnprunedVersion = "balanced_unpruned";
constexpr std::string_view kPrunedVersion = "balanced_pruned_2pct_width_cap_2pct";
constexpr std::string_view kWidthSummaryFile = "balanced_1d_width_summary_strict_watchlist_v1_2.csv";
constexpr std::string_view kOfflineHelp =
    "hub clients: never fetch prices; build from the bundled/maintained CSVs only";

std::vector<std::string> read_watchlist(const fs::path& file) {
  std::string text = read_file_or_throw(file);
  // A byte-order mark from a Windows editor is not part of the first ticker.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::vector<std::string> tickers;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('\n', pos);
    if (next == std::string::npos) next = text.size();
    const std::string ticker = normalize_symbol(std::string_view(text).substr(pos, next - pos));
    if (!ticker.empty()) tickers.push_back(ticker);
    pos = next + 1;
  }
  return tickers;
}

std::string source_text(const std::string& word) {
  if (word == "cached") return "cached CSV (this week's folder / bundled)";
  if (word == "cached-stale") return "cached CSV (older than the window; no licensed refresh available)";
  if (word == "fmp") return "FMP historical-price-eod/full";
  if (word == "ibkr") return "IBKR TWS daily bars";
  return word;
}

struct ManifestRow {
  std::string ticker;
  std::size_t daily_bars = 0;
  std::string source;
  std::string source_csv;
  std::size_t unpruned_segments = 0;
  std::size_t pruned_segments = 0;
  std::string pine_script;
  std::string pruned_csv;
};

const CsvRow kManifestHeader{"ticker",    "daily_bars", "source",          "source_csv",
                             "start_date", "end_date",  "unpruned_segments", "pruned_segments",
                             "pine_script", "pruned_csv"};

// A table of no rows is written without a header, as one empty line.
void write_table(const fs::path& path, const CsvRow& header, const std::vector<CsvRow>& rows) {
  write_csv_file(path, rows.empty() ? CsvRow{} : header, rows);
}

}  // namespace

ZoneEngineConfig balanced_config() {
  ZoneEngineConfig config;
  config.max_active_zones = 44;
  return config;
}

std::variant<ZoneBuilderOptions, int> parse_args(const std::vector<std::string>& args,
                                                 std::ostream& out, std::ostream& err) {
  CLI::App app{"Sivra V1.2 strict balanced 1D zone builder.", "OrvikTraderZones"};
  std::string week_dir, watchlist, start_date, end_date;
  bool refresh = false, offline = false;
  // Required by hand below: CLI11 checks required options before unknown ones, and a mistyped
  // flag must be named as that, not as a missing --week-dir.
  app.add_option("--week-dir", week_dir, "week folder to build zones in (required)");
  app.allow_extras();
  app.add_option("--watchlist", watchlist, "tickers, one per line (default: the week's active watchlist)");
  app.add_option("--start-date", start_date, "first day of the price window, YYYY-MM-DD");
  app.add_option("--end-date", end_date, "last day of the price window, YYYY-MM-DD (default: today)");
  app.add_flag("--refresh", refresh, "fetch prices even when the week's price file is reusable");
  app.add_flag("--offline", offline, std::string(kOfflineHelp));
  app.set_version_flag("--version", program_version_text("OrvikTraderZones"));
  app.footer(
      "Exit codes:\n"
      "  0  the run reached its end and built at least one ticker's zones (or the watchlist is empty)\n"
      "  1  no ticker's zones could be built, or a failure ended the run (the reason is on standard error)\n"
      "  2  usage error\n");
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
    if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) throw CLI::ExtrasError(extras);
    if (week_dir.empty()) throw CLI::RequiredError("--week-dir");
    for (const auto& [flag, d] : {std::pair{"--start-date", &start_date}, std::pair{"--end-date", &end_date}})
      if (!d->empty() && !parse_ymd(*d))
        throw CLI::ValidationError(flag, fmt::format("'{}' is not a date YYYY-MM-DD", *d));
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      out << app.help();
      return 0;
    }
    err << usage_error_line("OrvikTraderZones", e.what()) << "\n";
    return 2;
  }
  ZoneBuilderOptions o;
  o.week_dir = week_dir;
  if (!watchlist.empty()) o.watchlist = fs::path(watchlist);
  if (!start_date.empty()) o.start_date = start_date;
  if (!end_date.empty()) o.end_date = end_date;
  o.refresh = refresh;
  o.offline = offline;
  return o;
}

std::pair<std::string, std::string> default_dates(const std::optional<std::string>& end,
                                                  const std::optional<std::string>& start,
                                                  DateTime today) {
  using namespace std::chrono;
  const std::string end_text = end ? *end : date_text(today);
  if (start) return {*start, end_text};
  const std::optional<DateTime> end_day = parse_ymd(end_text);
  if (!end_day) throw ValueError(fmt::format("end date '{}' is not a date YYYY-MM-DD", end_text));
  const year_month_day e{floor<days>(*end_day)};
  year_month_day back{e.year() - years{5}, e.month(), e.day()};
  if (!back.ok()) back = year_month_day{back.year(), back.month(), day{28}};  // 29 February
  return {date_text(sys_days{back} - days{10}), end_text};
}

fs::path default_watchlist(const fs::path& week_dir) {
  const fs::path folder = week_dir / ACTIVE_WATCHLIST_DIR;
  std::optional<std::string> last;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      const bool match = name.size() >= ACTIVE_WATCHLIST_PREFIX.size() + ACTIVE_WATCHLIST_SUFFIX.size() &&
                         name.rfind(ACTIVE_WATCHLIST_PREFIX, 0) == 0 &&
                         name.compare(name.size() - ACTIVE_WATCHLIST_SUFFIX.size(),
                                      ACTIVE_WATCHLIST_SUFFIX.size(), ACTIVE_WATCHLIST_SUFFIX) == 0 &&
                         name.substr(ACTIVE_WATCHLIST_PREFIX.size(),
                                     name.size() - ACTIVE_WATCHLIST_PREFIX.size() - ACTIVE_WATCHLIST_SUFFIX.size())
                                 .find(ACTIVE_WATCHLIST_MARK) != std::string::npos;
      if (match && (!last || name > *last)) last = name;
    }
  }
  if (last) return folder / *last;
  return week_dir / TICKERS_FILE;
}

std::optional<ZoneTable> build_zones(std::string_view ticker, const fs::path& price_file) {
  DynamicZoneEngine engine(balanced_config());
  ZoneTable table;
  table.history = engine.build_zone_table(engine.add_features(load_ohlcv(price_file)));
  if (table.empty()) return std::nullopt;
  table.ticker = std::string(ticker);
  return table;
}

std::size_t zone_build_bytes(std::size_t bars) {
  // A full set of live zones on every bar, the bar's features and its parsed price row,
  // and the zones file's one-megabyte piece with what the segments take beside it.
  const auto zones = static_cast<std::size_t>(std::max(0, balanced_config().max_active_zones));
  return (std::size_t{2} << 20) + bars * (zones * sizeof(ZoneHistoryTable::Row) + 1024);
}

DateTime local_today(Clock& clock) {
  using namespace std::chrono;
  const SysTime now = clock.utc_now();
  try {
    const auto local = date::current_zone()->to_local(now);
    return sys_days{floor<days>(local.time_since_epoch())};
  } catch (const std::exception&) {
    return floor<days>(now);
  }
}

namespace {

// Lines of tickers built side by side, shown in watchlist order. The earliest ticker not
// yet done speaks at once; a later one's lines wait until every ticker before it is done.
// Nothing is shown after a ticker whose failure ends the run.
class OrderedLines {
 public:
  OrderedLines(const Status& out, std::size_t tickers)
      : out_(out), waiting_(tickers), done_(tickers, false), failed_(tickers, false) {}

  void say(std::size_t ticker, std::string_view line) {
    std::lock_guard lock(mutex_);
    if (ticker == head_ && !halted_) orvik::say(out_, line);
    else waiting_[ticker].emplace_back(line);
  }
  Status status(std::size_t ticker) {
    return [this, ticker](std::string_view line) { say(ticker, line); };
  }
  void done(std::size_t ticker, bool failed) {
    std::lock_guard lock(mutex_);
    done_[ticker] = true;
    failed_[ticker] = failed;
    while (!halted_ && head_ < done_.size() && done_[head_]) {
      if (failed_[head_]) {
        halted_ = true;
        return;
      }
      ++head_;
      if (head_ == waiting_.size()) return;
      for (const std::string& line : waiting_[head_]) orvik::say(out_, line);
      waiting_[head_].clear();
    }
  }

 private:
  std::mutex mutex_;
  const Status& out_;
  std::vector<std::vector<std::string>> waiting_;
  std::vector<bool> done_;
  std::vector<bool> failed_;
  std::size_t head_ = 0;
  bool halted_ = false;
};

// Which tickers are finished (built, reported, or passed over), for a ticker that must
// wait for an earlier one.
class Finished {
 public:
  explicit Finished(std::size_t tickers) : finished_(tickers, false) {}
  void mark(std::size_t ticker) {
    {
      std::lock_guard lock(mutex_);
      finished_[ticker] = true;
    }
    changed_.notify_all();
  }
  void wait(std::size_t ticker) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_[ticker]; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> finished_;
};

// For each ticker, the latest earlier one that shares its zone folder or its price file
// (the same ticker twice, or two spellings of one name): those two are built one after
// the other, so the later one's files are the ones left, as in watchlist order.
std::vector<std::optional<std::size_t>> earlier_namesakes(const std::vector<std::string>& tickers) {
  std::map<std::string, std::size_t> last;
  std::vector<std::optional<std::size_t>> out(tickers.size());
  for (std::size_t i = 0; i < tickers.size(); ++i) {
    for (const std::string& key : {"zones:" + safe_name(tickers[i]), "prices:" + price_file_name(tickers[i])}) {
      const auto it = last.find(key);
      if (it != last.end() && (!out[i] || it->second > *out[i])) out[i] = it->second;
      last[key] = i;
    }
  }
  return out;
}

// What one ticker leaves for the run's summary files, and a failure that ends the run.
struct TickerOutcome {
  PriceFileChoice choice;
  std::size_t bars = 0;
  std::optional<ManifestRow> manifest;
  std::vector<CsvRow> summaries;
  std::exception_ptr error;
  std::string not_built;  // why the ticker has no zones; empty once built
};

struct RunFolders {
  fs::path zones;
  fs::path prices;
  fs::path pine;
};

// Zones, segments, chart script and width summaries of a ticker whose price file is there.
void build_ticker(const std::string& ticker, std::size_t index, std::size_t count, const RunFolders& folders,
                  TickerOutcome& outcome, const Status& out) {
  const std::string safe = safe_name(ticker);
  const fs::path ticker_dir = folders.zones / safe;
  const PriceFileChoice& choice = outcome.choice;
  const std::size_t bars = outcome.bars;

  std::optional<ZoneTable> zones;
  if (bars >= ZONE_MIN_BARS) {
    try {
      zones = build_zones(ticker, *choice.file);
    } catch (const ValueError& e) {
      // A value the price file cannot give (a word where a price belongs, a missing column)
      // fails this ticker only; the message names the file and the value.
      say(out, fmt::format("!!! ZONE GUARD {}: {} - skipping this ticker (no entries possible in this name this "
                           "week).",
                           ticker, e.what()));
      outcome.not_built = e.what();
      outcome.manifest = ManifestRow{ticker, bars, "PRICE FILE UNREADABLE (ValueError)", choice.file->string(),
                                     0, 0, "", ""};
      return;
    }
  }
  if (!zones) {
    outcome.not_built = fmt::format("too thin for zones: {} daily bars", bars);
    say(out, fmt::format("!!! ZONE GUARD {}: {} daily bars from {} - too thin for zones, skipping "
                         "(no entries possible in this name this week).",
                         ticker, bars, choice.source));
    outcome.manifest = ManifestRow{ticker, bars,
                                   fmt::format("TOO THIN FOR ZONES ({}; Yahoo+FMP+IBKR best was {} bars)",
                                               choice.source, bars),
                                   choice.file->string(), 0, 0, "", ""};
    return;
  }

  const std::vector<ZoneSegment> segments = segment_lifecycle(*zones);
  const fs::path audit = ticker_dir / (safe + "_balanced_1d_zone_segments_2pct_prune_audit.csv");
  // The ticker's files are synced into their folders once, after the last of them: a
  // folder sync waits for the disk's journal, and one per file is most of the wait when
  // many tickers are written side by side.
  AtomicWriteOptions unsynced;
  unsynced.sync_folder = false;
  const std::vector<ZoneSegment> kept = prune_close_zones(segments, audit, unsynced);
  const fs::path zones_file = ticker_dir / daily_zones_file_name(ticker);
  const fs::path unpruned_file = ticker_dir / (safe + "_balanced_1d_zone_segments_unpruned.csv");
  const fs::path pruned_file = ticker_dir / (safe + "_balanced_1d_zone_segments_2pct.csv");
  const std::string pine_name = safe + "_Balanced_1D_Zones_2pct_V1_2_Pelvar.pine";
  const fs::path pine_file = folders.pine / pine_name;
  write_zone_table(zones_file, *zones, platform_eol(), unsynced);
  write_csv_file(unpruned_file, segment_header(false), segment_rows(segments, false), unsynced);
  write_csv_file(pruned_file, segment_header(true), segment_rows(kept, true), unsynced);
  write_pine(ticker, kept, pine_file, unsynced);
  sync_folder(ticker_dir);
  sync_folder(folders.pine);

  if (auto s = width_summary(*zones, kUnprunedVersion)) outcome.summaries.push_back(width_summary_row(*s));
  std::set<std::string> current_ids;
  for (const ZoneSegment& s : kept)
    if (s.is_current) current_ids.insert(s.zone_id);
  if (auto s = width_summary(*zones, kPrunedVersion, &current_ids)) outcome.summaries.push_back(width_summary_row(*s));

  outcome.manifest = ManifestRow{ticker, bars, source_text(choice.source), choice.file->string(), segments.size(),
                                 kept.size(), pine_file.string(), pruned_file.string()};
  say(out, fmt::format("[zone {}/{}] {}: bars {}; segments {} -> {}; wrote {}", index + 1, count, ticker, bars,
                       segments.size(), kept.size(), pine_name));
}

}  // namespace

int run_zone_builder(const ZoneBuilderOptions& options, const ZoneBuilderContext& context) {
  const Status& out = context.out;
  const fs::path& week = options.week_dir;
  // The week folder is made by the weekly materials; building into a folder that is not
  // there (a mistyped path) would leave an empty tree that looks like a week.
  std::error_code ec;
  if (!fs::is_directory(week, ec)) {
    throw Error(fmt::format("the week folder {} {}", week.string(),
                            fs::exists(week, ec) ? "is not a folder" : "does not exist"),
                "FileNotFoundError");
  }
  const fs::path watchlist = options.watchlist ? *options.watchlist : default_watchlist(week);
  const auto [start, end] = default_dates(options.end_date, options.start_date, context.today);
  const RunFolders folders{week / ZONES_DIR, week / SOURCE_PRICE_DIR, week / PINE_SCRIPTS_DIR};
  for (const fs::path& dir : {folders.zones, folders.prices, folders.pine}) fs::create_directories(dir);

  const std::vector<std::string> tickers = read_watchlist(watchlist);
  const std::size_t n = tickers.size();
  say(out, fmt::format("Building 1d zones for {} ticker(s) ...", n));

  std::vector<TickerOutcome> outcomes(n);
  const std::vector<std::optional<std::size_t>> namesakes = earlier_namesakes(tickers);
  OrderedLines lines(out, n);
  Finished finished(n);
  // The earliest ticker whose failure ends the run (n: none); later tickers are passed over.
  std::atomic<std::size_t> first_failure{n};
  auto record_failure = [&](std::size_t i) {
    outcomes[i].error = std::current_exception();
    std::size_t seen = first_failure.load();
    while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
    }
  };

  auto build = [&](std::size_t i) {
    bool failed = false;
    if (i < first_failure.load()) {
      try {
        build_ticker(tickers[i], i, n, folders, outcomes[i], lines.status(i));
      } catch (...) {
        record_failure(i);
        failed = true;
      }
      lines.done(i, failed);
    }
    finished.mark(i);
  };

  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min<std::size_t>(n, context.max_workers ? context.max_workers : hardware);
  {
    BuildPool pool(workers, context.memory_budget ? context.memory_budget : ZONE_BUILD_MEMORY_BUDGET, build);
    for (std::size_t i = 0; i < n && i < first_failure.load(); ++i) {
      const std::string& ticker = tickers[i];
      const Status status = lines.status(i);
      if (namesakes[i]) finished.wait(*namesakes[i]);
      try {
        fs::create_directories(folders.zones / safe_name(ticker));
        TickerOutcome& outcome = outcomes[i];
        try {
          if (!context.clock) throw Error("zone builder has no clock", "RuntimeError");
          outcome.choice = download_daily(ticker, folders.prices, start, end, options.refresh, options.offline,
                                          context.fetch, *context.clock, status);
          if (!outcome.choice.file) {
            // Offline nothing is downloaded: the ticker's file is simply not in the week folder.
            if (options.offline)
              throw Error(fmt::format("no price file {} in the week folder (offline: nothing is fetched)",
                                      price_file_name(ticker)),
                          "RuntimeError");
            throw Error("no licensed price source could serve this ticker", "RuntimeError");
          }
          outcome.bars = price_file_bars(*outcome.choice.file);
        } catch (const std::exception& e) {
          const std::string kind = error_kind(e);
          if (options.offline) {
            say(status, fmt::format("!!! ZONE GUARD {}: {} - skipping this ticker (no entries possible in this "
                                    "name this week).",
                                    ticker, e.what()));
          } else {
            say(status, fmt::format("!!! ZONE GUARD {}: price download FAILED ({}: {}) - skipping this ticker "
                                    "(no entries possible in this name this week).",
                                    ticker, kind, e.what()));
          }
          outcome.not_built = options.offline ? std::string(e.what()) : "price download failed: " + std::string(e.what());
          outcome.manifest = ManifestRow{ticker, 0, fmt::format("DOWNLOAD FAILED ({})", kind), "", 0, 0, "", ""};
          lines.done(i, false);
          finished.mark(i);
          continue;
        }
      } catch (...) {
        record_failure(i);
        lines.done(i, true);
        finished.mark(i);
        break;
      }
      pool.submit(i, zone_build_bytes(outcomes[i].bars));
    }
  }  // every handed-in ticker is built here
  if (const std::size_t f = first_failure.load(); f < n) std::rethrow_exception(outcomes[f].error);

  std::vector<CsvRow> manifest_rows;
  std::vector<CsvRow> summaries;
  for (const TickerOutcome& o : outcomes) {
    const ManifestRow& m = *o.manifest;
    manifest_rows.push_back({m.ticker, std::to_string(m.daily_bars), m.source, m.source_csv, start, end,
                             std::to_string(m.unpruned_segments), std::to_string(m.pruned_segments),
                             m.pine_script, m.pruned_csv});
    summaries.insert(summaries.end(), o.summaries.begin(), o.summaries.end());
  }
  write_table(folders.zones / kWidthSummaryFile, width_summary_header(), summaries);
  write_table(folders.zones / ZONE_BUILD_MANIFEST_FILE, kManifestHeader, manifest_rows);
  say(out, fmt::format("Wrote V1.2 zone outputs to: {}", folders.zones.string()));

  std::size_t built = 0;
  std::string failed;
  for (std::size_t i = 0; i < n; ++i) {
    if (outcomes[i].not_built.empty()) {
      ++built;
    } else {
      failed += fmt::format("{}{} ({})", failed.empty() ? "" : "; ", tickers[i], outcomes[i].not_built);
    }
  }
  if (n == 0) {
    say(out, fmt::format("Built zones for 0 of 0 tickers: the watchlist {} lists none.", watchlist.string()));
    return 0;
  }
  // Callers pass "!!!" lines on: a run that built nothing says so where the investor looks.
  say(out, fmt::format("{}Built zones for {} of {} ticker(s){}{}. Zone files: {}", built == 0 ? "!!! " : "", built, n,
                       failed.empty() ? "" : "; not built: ", failed, folders.zones.string()));
  return built == 0 ? 1 : 0;
}

}  // namespace orvik::materials
