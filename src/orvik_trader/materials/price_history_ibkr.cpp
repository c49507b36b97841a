// The broker leg of the price history: daily bars over a connection of its own (client id
// 1005), fetched on a worker thread that the caller may abandon at its deadline.
//
// Ownership: the worker gets copies of everything it needs (symbol, window, settings file,
// session factory) and shares one result box with the caller; the session lives in that box
// too. So when the caller gives up and returns, nothing the worker still touches goes away
// with the caller's frame, and the caller never waits on the worker past the deadline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "orvik_trader/error.h"
#include "orvik_trader/materials/price_history_fallback.h"

namespace orvik::materials {

namespace {

// Trivially destructible, so a worker may still count itself out during process exit.
std::atomic<int> g_running_workers{0};

// What the worker leaves for the caller. Every field is guarded by `mutex`.
struct WorkerBox {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool connect_failed = false;
  std::shared_ptr<DailyBarSession> session;  // once created, for a forced disconnect
  std::optional<std::vector<PriceBar>> rows;
  std::vector<double> adjclose;
};

// The worker's own copy of its request.
struct WorkerJob {
  std::string symbol;  // the broker's form
  DateTime start{};
  DateTime end{};
  bool adjusted = false;
  fs::path settings_file;
  DailyBarSessionFactory sessions;
  double connect_timeout_seconds = 0.0;
  double fetch_timeout_seconds = 0.0;
};

void disconnect_quietly(DailyBarSession& session) noexcept {
  try {
    session.disconnect();
  } catch (...) {
  }
}

void finish(WorkerBox& box, bool connect_failed, std::optional<std::vector<PriceBar>> rows = std::nullopt,
            std::vector<double> adjclose = {}) {
  {
    std::lock_guard lock(box.mutex);
    box.connect_failed = connect_failed;
    box.rows = std::move(rows);
    box.adjclose = std::move(adjclose);
    box.done = true;
  }
  box.finished.notify_all();
}

// The adjusted close of each row: the broker's adjusted bar of that date, else the close.
std::vector<double> adjusted_closes(DailyBarSession& session, const WorkerJob& job, const std::string& duration,
                                    const std::vector<PriceBar>& rows) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const PriceBar& r : rows) out.push_back(r.close);
  try {
    std::map<DateTime, double> by_date;
    for (const PriceBar& r : ibkr_bars_to_rows(
             session.daily_bars(job.symbol, duration, "ADJUSTED_LAST", job.fetch_timeout_seconds)))
      by_date[r.date] = r.close;  // a repeated date: the later bar
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (auto it = by_date.find(rows[i].date); it != by_date.end()) out[i] = it->second;
    }
  } catch (...) {
    // A failed second request leaves the plain closes.
  }
  return out;
}

void run_worker(const WorkerJob& job, WorkerBox& box) {
  std::shared_ptr<DailyBarSession> session;
  try {
    Settings settings = Settings::from_env(job.settings_file);
    settings.client_id = IBKR_FALLBACK_CLIENT_ID;
    if (!job.sessions) throw Error("no broker session available", "IBKRConnectionError");
    session = job.sessions(settings);
    if (!session) throw Error("no broker session available", "IBKRConnectionError");
    {
      std::lock_guard lock(box.mutex);
      box.session = session;
    }
    session->connect(job.connect_timeout_seconds);
  } catch (...) {
    if (session) disconnect_quietly(*session);
    finish(box, true);
    return;
  }

  std::optional<std::vector<PriceBar>> table;
  std::vector<double> adjclose;
  try {
    const long long window_days = std::max<long long>(1, days_between(job.start, job.end));
    const std::string duration = ibkr_duration(window_days);
    std::vector<PriceBar> rows =
        ibkr_bars_to_rows(session->daily_bars(job.symbol, duration, "TRADES", job.fetch_timeout_seconds));
    if (!rows.empty()) {
      rows = sort_price_rows(std::move(rows));
      std::erase_if(rows, [&job](const PriceBar& r) { return r.date < job.start || r.date > job.end; });
      if (job.adjusted) adjclose = adjusted_closes(*session, job, duration, rows);
      table = std::move(rows);
    }
  } catch (...) {
    table.reset();
    adjclose.clear();
  }
  disconnect_quietly(*session);
  finish(box, false, std::move(table), std::move(adjclose));
}

// Breaks the session's connection without making the caller wait for it.
void break_in_background(const std::shared_ptr<DailyBarSession>& session) {
  try {
    std::thread([session] { session->break_connection(); }).detach();
  } catch (...) {
    session->break_connection();
  }
}

}  // namespace

int running_broker_workers() noexcept { return g_running_workers.load(); }

std::string ibkr_symbol(std::string_view symbol) {
  std::string out(symbol);
  std::replace(out.begin(), out.end(), '-', ' ');
  std::replace(out.begin(), out.end(), '.', ' ');
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string ibkr_duration(long long window_days) {
  if (window_days > 330) {
    const long long years = std::min<long long>((window_days + 364) / 365 + 1, 10);
    return fmt::format("{} Y", years);
  }
  return fmt::format("{} D", window_days + 5);
}

std::vector<PriceBar> ibkr_bars_to_rows(const std::vector<HistoricalBar>& bars) {
  std::vector<PriceBar> rows;
  rows.reserve(bars.size());
  for (const HistoricalBar& bar : bars) {
    try {
      const auto eastern = date::make_zoned(eastern_zone(), bar.timestamp.get_sys_time());
      const auto day = std::chrono::floor<date::days>(eastern.get_local_time());
      const double volume = bar.volume.is_nan() ? 0.0 : bar.volume.to_double();
      rows.push_back({DateTime{date::sys_days{day.time_since_epoch()}}, bar.open.to_double(), bar.high.to_double(),
                      bar.low.to_double(), bar.close.to_double(), volume * IBKR_US_STOCK_VOLUME_LOT});
    } catch (...) {
      // A bar that does not convert is left out.
    }
  }
  return rows;
}

std::vector<PriceBar> fetch_ibkr_daily_frame(std::string_view symbol, DateTime start, DateTime end,
                                             const PriceHistoryContext& context, std::vector<double>* adjclose) {
  if (adjclose) adjclose->clear();
  PriceHistoryState& state = context.state ? *context.state : process_price_history_state();
  const BrokerLegOptions& o = context.broker;
  std::lock_guard leg(state.broker_lock);
  if (state.broker_consecutive_failures >= IBKR_MAX_CONSECUTIVE_FAILURES ||
      state.broker_attempts >= IBKR_MAX_ATTEMPTS_PER_PROCESS)
    return {};
  ++state.broker_attempts;

  auto box = std::make_shared<WorkerBox>();
  WorkerJob job{ibkr_symbol(symbol),   start,   end, adjclose != nullptr, state.settings_file, o.sessions,
                o.connect_timeout_seconds, o.fetch_timeout_seconds};
  try {
    g_running_workers.fetch_add(1);
    std::thread([job = std::move(job), box] {
      try {
        run_worker(job, *box);
      } catch (...) {
        finish(*box, true);
      }
      g_running_workers.fetch_sub(1);
    }).detach();
  } catch (...) {
    g_running_workers.fetch_sub(1);
    ++state.broker_consecutive_failures;  // no worker: as good as a failed connect
    return {};
  }

  const double deadline = o.deadline_seconds.value_or(
      o.connect_timeout_seconds + (adjclose ? 2.0 : 1.0) * o.fetch_timeout_seconds + o.grace_seconds);
  std::unique_lock lock(box->mutex);
  if (!box->finished.wait_for(lock, Seconds(deadline), [&box] { return box->done; })) {
    std::shared_ptr<DailyBarSession> session = box->session;
    lock.unlock();
    if (session) break_in_background(session);
    lock.lock();
    box->finished.wait_for(lock, Seconds(o.abandon_wait_seconds), [&box] { return box->done; });
    lock.unlock();
    ++state.broker_consecutive_failures;
    say(context.out, fmt::format("!!! PRICE GUARD: IBKR fetch for {} exceeded {:g}s (wedged TWS?) - force-disconnected.",
                                 symbol, deadline));
    return {};
  }
  if (box->connect_failed) {
    ++state.broker_consecutive_failures;
    return {};
  }
  state.broker_consecutive_failures = 0;
  if (!box->rows) return {};
  if (adjclose) *adjclose = box->adjclose;
  return *box->rows;
}

}  // namespace orvik::materials
