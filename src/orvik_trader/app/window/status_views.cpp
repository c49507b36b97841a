/*
 * Keeps the window's status panels up to date from timers and background checks. A refresh pass
 * reloads the settings, plans the day, reads the events and the position book, and writes banners,
 * action text, table and tiles. Slow broker work runs on detached threads whose results come back
 * through the window's pump as functions applied to the view. The book, broker holdings, prices
 * and account values are kept as members, so a late broker answer can redraw the table and tiles
 * without a new pass. The data, extended-hours and position checks depend on the last known broker
 * state, which an earlier probe has set.
 */
#include "orvik_trader/app/window/status_views.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTreeWidget>

#include <thread>

#include "orvik_trader/app/window/header_bar.h"
#include "orvik_trader/app/window/main_window.h"
#include "orvik_trader/app/window/status_text.h"
#include "orvik_trader/app/window/theme.h"
#include "orvik_trader/app/window/theme_text.h"
#include "orvik_trader/app/window/traffic_ribbon.h"
#include "orvik_trader/decimal.h"
#include "orvik_trader/grouped_number.h"
#include "orvik_trader/app/window/ui_pump.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/broker/tws/socket.h"
#include "orvik_trader/config.h"
#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/risk/traffic_light.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::app::window {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A label may be null when its panel does not exist, and is then skipped. This sets the whole
// style sheet, so a special colour has to be applied after this call.
void set_label(QLabel* label, const std::string& text, const std::string& colour) {
  if (label == nullptr) return;
  label->setText(q(text));
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(q(colour)));
}

// Rethrows the stored exception to learn its type, so it needs a non-null pointer, as
// current_exception gives inside a catch block.
std::string failure_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "unknown failure";
  }
}

// Not-a-number counts as missing, so it cannot spread into the sums of stop shares.
std::optional<Decimal> decimal_or_none_text(const std::string& text) {
  auto d = broker::decimal_or_none(text);
  if (!d || d->is_nan()) return std::nullopt;
  return d;
}

// "300" for whole numbers of shares, the broker's text otherwise.
std::string shares_text(const Decimal& d) {
  // Comparing the whole number with the original keeps a fraction from being cut: 12.5 must not be
  // shown as 12.
  if (auto whole = d.to_int64(); whole && Decimal(*whole) == d) return std::to_string(*whole);
  return d.to_string();
}

}  // namespace

// A `pid` of zero or less means the process number is not known, and the text then leaves it out.
std::string foreign_loop_banner(long pid) {
  return std::string("⚠ A BOT LOOP IS RUNNING that this window did not start") +
         (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) +
         ", probably left by an earlier Orvik Trader window that ended abnormally. It holds this data folder and "
         "keeps watching your positions, but its output does not reach this window's Runtime Log. Press ■ Stop Bot "
         "to stop it, then ▶ Start Bot to run the bot from this window.";
}

namespace {

// The stop column of a position outside the book.
std::string outside_stop_text(const BrokerHolding& h, bool stops_known) {
  // Tested before the empty list: when the orders were not read completely, finding no stop does
  // not prove there is none.
  if (!stops_known) return "stops not read";
  if (h.stop_prices.empty()) return "no stop seen";
  std::string prices;
  for (const std::string& p : h.stop_prices) prices += (prices.empty() ? "" : ", ") + p;
  // A short position has a negative quantity, so its size is taken before comparing with the stop
  // shares.
  const Decimal held = h.quantity > Decimal(0) ? h.quantity : Decimal(0) - h.quantity;
  // 300 shares held with stops for 100 read "covers 100 of 300", so a partial stop does not pass
  // for full cover.
  if (h.stop_shares < held) return prices + " (covers " + shares_text(h.stop_shares) + " of " + shares_text(held) + ")";
  return prices + " (at IBKR)";
}

// A missing file gives 0, so a file that appears or vanishes changes the traffic-light key just as
// an edit does.
long long mtime_ns(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The settings of a window check: the settings file's, with the check's own client id.
Settings check_settings(const fs::path& settings_path, int base_client_id) {
  // Read anew for each check, so changed settings apply from the next one. The client id is
  // replaced because TWS refuses a second connection under an id already in use, and the check
  // must not compete with the bot for it.
  Settings settings = Settings::from_env(settings_path);
  settings.client_id = window_check_client_id(base_client_id);
  return settings;
}

}  // namespace

// The offset is added to whichever base is given, so the window checks keep their distance from
// each other on both kinds of deployment.
int window_check_client_id(int base) {
  return base + (live::v13_is_consumer_deployment() ? CONSUMER_CLIENT_ID_OFFSET : 0);
}

// Works in two passes: the positions create one entry per symbol, then the open orders add their
// stops to those entries. Orders for symbols that are not held are ignored.
BrokerHoldings broker_holdings(const std::vector<PositionSnapshot>& positions, const broker::OpenOrdersSnapshot& orders,
                               const std::string& account) {
  BrokerHoldings out;
  out.stops_known = orders.complete;
  // The stock the bot trades, one row per symbol, as the engine reads the rows: an option or
  // another listing under the symbol is not its shares.
  for (const PositionSnapshot& p : broker::stock_positions(positions)) {
    // A row is dropped only when both accounts are known and differ. Without a configured account,
    // rows of any account count.
    if (!account.empty() && !p.account.empty() && p.account != account) continue;
    const std::string symbol = ascii_upper(trim(p.symbol));
    if (symbol.empty() || p.quantity.is_nan()) continue;
    // A zero row means the position is flat, so it also removes an entry made earlier for the same
    // symbol.
    if (p.quantity == Decimal(0)) {
      out.by_symbol.erase(symbol);
      continue;
    }
    out.by_symbol[symbol] = BrokerHolding{symbol, p.quantity, p.average_cost, Decimal(0), {}};
  }
  // Statuses of orders that no longer work or never did. A stop in one of them protects nothing
  // and must not count as cover.
  static const std::set<std::string> gone{"filled", "canceled", "cancelled", "apicancelled", "inactive", "notopen"};
  for (const broker::OpenOrderListRow& r : orders.rows) {
    auto it = out.by_symbol.find(ascii_upper(trim(r.symbol)));
    if (it == out.by_symbol.end()) continue;
    BrokerHolding& h = it->second;
    // Only an order on the closing side protects: SELL for a long holding, BUY for a short one. A
    // stop on the other side would enlarge the position.
    const std::string closing = h.quantity > Decimal(0) ? "SELL" : "BUY";
    if (ascii_upper(trim(r.action)) != closing || r.what_if) continue;
    if (gone.count(ascii_lower(trim(r.status)))) continue;
    const std::string type = ascii_upper(trim(r.order_type));
    // "STP" anywhere in the type also covers "STP LMT", and the prefix "TRAIL" covers the trailing
    // kinds. Plain limit orders are passed over.
    if (type.find("STP") == std::string::npos && type.rfind("TRAIL", 0) != 0) continue;
    // Several stops add up: 100 and 200 shares cover a holding of 300. An unreadable quantity adds
    // no shares although its price is still listed, so the cover is understated rather than
    // overstated.
    const auto shares = decimal_or_none_text(r.total_quantity);
    if (shares) h.stop_shares = h.stop_shares + *shares;
    h.stop_prices.push_back(trim(r.stop_price));
  }
  return out;
}

// Unknown stops count as not covered. A short of 50 shares needs 50 shares under stops, since its
// size is compared and not its sign.
bool holding_fully_stopped(const BrokerHolding& holding, bool stops_known) {
  if (!stops_known) return false;
  const Decimal held = holding.quantity > Decimal(0) ? holding.quantity : Decimal(0) - holding.quantity;
  return holding.stop_shares >= held;
}

// The window is the QObject parent and therefore deletes this object. The references to the window
// and the clock must stay valid as long as it lives.
StatusViews::StatusViews(BotGui& gui, Clock& clock, RunnerState runner, Options options)
    : QObject(&gui), gui_(gui), clock_(clock), runner_(std::move(runner)), options_(options) {
  connect(&gui_, &BotGui::refresh_requested, this, [this] { _refresh_once(); });
  if (options_.timers) {
    // The action text serves as the sign that the layout exists. If it does not yet, the timers
    // wait for layout_built, since the first tick already writes to the panels.
    if (gui_.action_text != nullptr) start_timers();
    else connect(&gui_, &BotGui::layout_built, this, [this] { start_timers(); });
  }
}

StatusViews::~StatusViews() = default;

void StatusViews::start_timers() {
  // Makes a second call harmless; layout_built could otherwise create a second set of timers.
  if (refresh_timer_ != nullptr) return;
  refresh_timer_ = new QTimer(this);
  // Single shot, because _refresh_loop starts it again when it is done. The pause is thus counted
  // from the end of a pass, and a slow pass does not pile up ticks.
  refresh_timer_->setSingleShot(true);
  connect(refresh_timer_, &QTimer::timeout, this, [this] { _refresh_loop(); });
  heartbeat_timer_ = new QTimer(this);
  heartbeat_timer_->setInterval(HEARTBEAT_MS);
  connect(heartbeat_timer_, &QTimer::timeout, this, [this] { _heartbeat_tick(); });
  pulse_timer_ = new QTimer(this);
  pulse_timer_->setInterval(PULSE_MS);
  connect(pulse_timer_, &QTimer::timeout, this, [this] { _pulse_tick(); });
  // Runs each tick once right away so the panels are filled before the first interval ends. The
  // refresh timer must exist by now, as _refresh_loop restarts it.
  _refresh_loop();
  _heartbeat_tick();
  _pulse_tick();
  heartbeat_timer_->start();
  pulse_timer_->start();
}

// Contains any exception of a step, since one must not escape into the Qt event loop. The
// following step still runs and the timer is still restarted.
void StatusViews::run_step(const char* name, const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    gui_._append_log(std::string("View refresh step ") + name + " failed (" + failure_of(std::current_exception()) +
                     "); it runs again in 15 s.");
  }
}

void StatusViews::_refresh_loop() {
  run_step("_refresh_once", [this] { _refresh_once(); });
  run_step("_update_traffic_light", [this] { _update_traffic_light(); });
  // Reached even after a failed step, because run_step catches; otherwise a single error would
  // stop the refreshing for good.
  if (refresh_timer_ != nullptr) refresh_timer_->start(VIEW_REFRESH_MS);
}

void StatusViews::_refresh_once() {
  // 1. The active week may have changed.
  gui_.config_obj = _load_config();
  // A reference to the window's own copy, so this pass and the traffic-light step after it work
  // with the settings just loaded.
  const live::V13Config& config = gui_.config_obj;

  // 2. A new ET day starts with an empty Runtime Log view.
  const EasternTime now = clock_.eastern_now();
  const date::local_seconds local = std::chrono::floor<std::chrono::seconds>(now.get_local_time());
  const date::year_month_day today{date::floor<date::days>(local)};
  const std::string today_iso = iso_date(today);
  // No day is stored on the first pass, so opening the window does not clear the log. The list of
  // closed symbols is emptied with it, as it holds for one day only.
  if (_log_day && *_log_day != today_iso) {
    if (gui_.log_box != nullptr) gui_.log_box->clear();
    _closed_today.clear();
  }
  _log_day = today_iso;

  // 3-4. The plan of the day.
  live::WakeupTimes times;
  // On an early-close day the three times move earlier by the same shift and keep their distances.
  // This must happen before the plan is made from them.
  if (live::is_early_close(today)) {
    const auto shift = std::chrono::duration_cast<std::chrono::minutes>(live::EARLY_CLOSE_SHIFT);
    times.decision_time = _shift(times.decision_time, shift);
    times.maintenance_time = _shift(times.maintenance_time, shift);
    times.sleep_time = _shift(times.sleep_time, shift);
  }
  std::error_code ec;
  // With an error code a path that cannot be checked counts as not ready instead of ending the
  // pass.
  const bool materials_ready = fs::exists(config.paths.watchlist_path, ec);
  _plan = live::plan_v1_4_wakeup(now, live::is_trading_day(today), false, materials_ready, times);

  // 5-8. Countdown, events, date line, actions.
  // Named with its day and time: the same moment the heartbeat counts to.
  const std::string countdown = plan_due_text(*_plan, now);
  // Asks for 250 events instead of the default 30 because this one list feeds the actions, prices,
  // account values and regime; a busy stretch of one kind could push the others out.
  const std::vector<json> events = _latest_events(weeks_dir(), config.paths.gui_events_path, 250);
  std::string action_lines;
  // Appended piece by piece: the one-expression form draws a -Wrestrict warning from GCC 12
  // at -O3.
  for (const auto& [hhmm, message] : _actions_today(events, today_iso)) {
    if (!action_lines.empty()) action_lines += '\n';
    action_lines.append("   ").append(hhmm).append("   ").append(message);
  }
  if (action_lines.empty()) action_lines = "   (no actions yet today)";

  // 9-12. Banners, above the action text: full width, 12 px at the sides, 8 px above.
  for (QLabel* banner : {gui_.frozen_banner, gui_.paused_banner})
    if (banner != nullptr) banner->setContentsMargins(12, 8, 12, 0);
  // The runner callbacks are optional, and calling an empty std::function throws, so each is
  // tested first.
  const bool own_alive = runner_.alive && runner_.alive();
  // A loop started elsewhere is looked for only when this window's own bot is not running. Either
  // one counts as alive below.
  const std::optional<long> foreign = own_alive || !runner_.foreign_loop ? std::nullopt : runner_.foreign_loop();
  const bool alive = own_alive || foreign.has_value();
  const bool starting = runner_.starting && runner_.starting();
  bool frozen = false;
  try {
    frozen = live::is_frozen();
  } catch (...) {
  }
  bool entries_only = false;
  try {
    // The mid-day STOP's session, as the freeze file keeps it, or its notice's date.
    entries_only = frozen && alive &&
                   (live::stop_limited_to_entries(today_iso) || live::entries_blocked_today(today_iso));
  } catch (...) {
  }
  // A bot that is starting or frozen is not idle, so neither gets the "not running" banner.
  const bool idle = !alive && !starting && !frozen;
  // One label serves three messages, in order of weight: the stop, a loop this window did not
  // start, and no bot at all. Only the first that applies is shown.
  if (gui_.frozen_banner != nullptr) {
    if (frozen) {
      gui_.frozen_banner->setText(
          entries_only
              ? QStringLiteral("■ STOP received — NO NEW POSITIONS today. Your existing positions ARE still being "
                               "managed (exits, de-risk trims, stop verify/repair, the stop failsafe); the bot "
                               "freezes completely at the nightly ~21:00 administrator check.")
              : q("■ " + std::string(live::DEACTIVATED_MESSAGE)));
      gui_.frozen_banner->show();
    } else if (foreign) {
      gui_.frozen_banner->setText(q(foreign_loop_banner(*foreign)));
      gui_.frozen_banner->show();
    } else if (idle) {
      gui_.frozen_banner->setText(
          q(std::string("■ BOT IS NOT RUNNING — nothing will trade or watch your stops (positions keep only their "
                        "resting stop orders at IBKR). ") +
            (gui_.autostart_pending() ? "It starts automatically in a moment…" : "Press ▶ Start Bot.")));
      gui_.frozen_banner->show();
    } else {
      gui_.frozen_banner->hide();
    }
  }
  std::string pause_line;
  bool armed = false;
  try {
    pause_line = live::user_controls::summary_line();
  } catch (...) {
  }
  // Read in its own try block, so a failure here still leaves the pause line. When the flag is
  // set, the hint to press RESUME TRADING is left out.
  try {
    armed = live::user_controls::flatten_requested();
  } catch (...) {
  }
  if (gui_.paused_banner != nullptr) {
    if (!pause_line.empty()) {
      gui_.paused_banner->setText(
          q("❚❚ " + pause_line + (armed ? "" : ". Press RESUME TRADING to allow new positions.")));
      gui_.paused_banner->show();
    } else {
      gui_.paused_banner->hide();
    }
  }
  // 13.
  try {
    gui_._update_user_control_buttons();
  } catch (...) {
  }

  // 14-15. The action text.
  std::string next;
  // After a stop that is limited to new entries the bot still works through its schedule, so the
  // next step is shown as on a normal day. Only a full freeze replaces it.
  if (idle) next = "Next:  (nothing — the bot is not running)";
  else if (entries_only || !frozen) next = "Next:  " + _plan->next_action + countdown;
  else next = "Next:  (trading deactivated — awaiting administrator START e-mail)";
  if (gui_.action_text != nullptr)
    gui_.action_text->setText(
        q(action_date_line(now) + "\n" + next + "\n\nActions taken today:\n" + action_lines));

  // 16. The checks, each on its own worker.
  _check_broker_async();
  // This check and the next read the broker state as last reported. The probe started just before
  // answers later, so the first pass of a window shows the broker as offline during trading hours.
  _check_data_status_async();
  _check_eth_data_async();

  // 17-18. Prices and positions.
  std::map<std::string, std::string> prices;
  // The events are oldest first, so the last price seen for a symbol remains. A price may be
  // stored as text or as a number.
  for (const json& event : events) {
    if (event_text(event, "event_type") != "price_update") continue;
    const std::string symbol = ascii_upper(event_text(event, "symbol"));
    std::string price = event_text(event, "reference_price");
    if (price.empty() && event.contains("reference_price") && event["reference_price"].is_number())
      price = event["reference_price"].dump();
    if (!symbol.empty() && !price.empty()) prices[symbol] = price;
  }
  _prices = prices;
  try {
    fill_positions(prices, now);
    // Forgetting the last error lets the same failure be logged again if it returns after a good
    // read.
    _book_error.clear();
  } catch (...) {
    // What is held is unknown: the rows and the closed-today list stay as they were, so no
    // held position turns into a "closed" row on a failed read.
    const std::string why = failure_of(std::current_exception());
    // Logs a failure only when its reason changes; a lasting one would otherwise add a line on
    // each pass.
    if (why != _book_error)
      gui_._append_log("Open positions could not be read (" + why + "); the table keeps its last rows.");
    _book_error = why;
  }
  _check_positions_async();

  // 19-21. Account values, regime and the tiles.
  std::map<std::string, std::string> values = account_values(events);
  auto [label, source] = _resolve_regime(events, config, today);
  // An empty label keeps the regime the events gave. The source text is stored in either case.
  if (!label.empty()) values["regime"] = label;
  values["regime_src"] = source;
  // Kept before the map is moved away, because _set_broker_holdings redraws the tiles from it
  // between passes.
  _values = values;
  update_fundamentals(std::move(values), open_count());

  // 22.
  emit view_refreshed();
}

// The book is read before any member changes, so a read that throws leaves the previous rows and
// lists whole, as the caller relies on.
void StatusViews::fill_positions(const std::map<std::string, std::string>& prices, const EasternTime& now) {
  // The window only reads: a book that does not parse stays where it is for the engine.
  live::ManagedBook book = live::peek_v13_state(gui_.config_obj.paths.state_path, clock_);
  const date::local_seconds local = std::chrono::floor<std::chrono::seconds>(now.get_local_time());
  const std::string today_iso = iso_date(date::year_month_day{date::floor<date::days>(local)});
  const auto hour = date::make_time(local - date::floor<date::days>(local)).hours().count();

  std::set<std::string> held;
  for (const auto& [symbol, p] : book) held.insert(symbol);
  // A symbol held at the last read and gone from this one was closed today. The first read has
  // nothing to compare with, so it marks none as closed.
  for (const std::string& symbol : _prev_held)
    if (!held.count(symbol)) _closed_today[symbol] = today_iso;
  // A symbol bought again leaves the closed list, or it would appear in two rows.
  for (const std::string& symbol : held) _closed_today.erase(symbol);
  // Replaced only after the comparison above, which needs the previous set.
  _prev_held = held;
  _book = std::move(book);
  _prices = prices;
  _today_iso = today_iso;
  _hour = static_cast<int>(hour);
  draw_positions();
}

// Counts the book plus the broker's positions outside it: three in the book and one more at the
// broker make four. Without a book the two cannot be told apart, so the broker's rows are left
// out.
std::size_t StatusViews::open_count() const {
  std::size_t count = _book ? _book->size() : _prev_held.size();
  if (_holdings && _book) {
    for (const auto& [symbol, h] : _holdings->by_symbol)
      if (!_book->count(symbol)) ++count;
  }
  return count;
}

// Rebuilds the table from the stored members alone, so both a refresh and a late broker answer can
// call it. Nothing is drawn until a book has been read.
void StatusViews::draw_positions() {
  if (gui_.positions == nullptr || !_book) return;
  gui_.positions->clear();
  auto price_of = [&](const std::string& symbol) {
    auto it = _prices.find(symbol);
    return it == _prices.end() ? std::string() : it->second;
  };
  // The position's worth at the last price the bot saw: shares times that price.
  auto value_of = [&](const std::string& symbol, const Decimal& shares) -> std::string {
    const std::string price = price_of(symbol);
    if (price.empty()) return {};
    // The price is text from an event and may not parse; the cell then stays empty and the row is
    // still drawn.
    try {
      const Decimal value = Decimal::from_string(price) * shares;
      return value.is_nan() ? std::string() : grouped(value, 2);
    } catch (...) {
      return {};
    }
  };
  for (const auto& [symbol, p] : *_book) {
    // A position taken over from the account was not bought by the bot: its date is the day
    // it was adopted, and it is never shown as a fill.
    const bool adopted = p.notes.rfind("adopted ", 0) == 0 || p.zone_id == "adopted_no_zone";
    // A position entered today is marked as such only before 16:00 ET. An entry at 10:00 reads
    // "filled" at 15:59 and "open" an hour later.
    const bool today = p.entry_date.substr(0, 10) == _today_iso && _hour < 16;
    const std::string status = adopted ? (today ? "adopted" : "open") : today ? "filled" : "open";
    const std::string entry_date = adopted ? "adopted " + p.entry_date : p.entry_date;
    // Passing the tree to the constructor adds the row and hands it over, so clear() deletes it at
    // the next drawing.
    auto* row = new QTreeWidgetItem(gui_.positions,
                                    QStringList{q(p.symbol), QString::number(p.quantity), q(entry_date),
                                                q(p.entry_price), q(value_of(symbol, Decimal(p.quantity))),
                                                q(p.structural_stop), q(status)});
    set_row_tags(row, {status});
  }
  // Positions the broker reports that the book does not hold (not adopted yet, left alone
  // by DoNotManage, or the investor's own): shown so nothing the account holds is invisible.
  if (_holdings) {
    // If the list cannot be read it stays empty, and those symbols appear as "not managed yet".
    std::set<std::string> left_alone;
    try {
      left_alone = live::_load_do_not_manage();
    } catch (...) {
    }
    for (const auto& [symbol, h] : _holdings->by_symbol) {
      if (_book->count(symbol)) continue;
      std::string status = left_alone.count(symbol) ? "not managed (DoNotManage)" : "not managed yet";
      if (h.quantity < Decimal(0)) status += " · short";
      // Stops that were not read count as not covering, so such a row gets the "unprotected" tag.
      const bool stopped = holding_fully_stopped(h, _holdings->stops_known);
      const std::string cost = h.average_cost.is_nan() ? "" : h.average_cost.round_places(2).to_string();
      auto* row = new QTreeWidgetItem(gui_.positions,
                                      QStringList{q(symbol), q(shares_text(h.quantity)), {}, q(cost),
                                                  q(value_of(symbol, h.quantity)),
                                                  q(outside_stop_text(h, _holdings->stops_known)), q(status)});
      set_row_tags(row, {stopped ? "outside" : "unprotected"});
    }
  }
  for (const auto& [symbol, day] : _closed_today) {
    if (_holdings && _holdings->by_symbol.count(symbol)) continue;  // still held, shown above
    auto* row = new QTreeWidgetItem(gui_.positions, QStringList{q(symbol), {}, {}, {}, q(price_of(symbol)), {},
                                                                QStringLiteral("closed")});
    set_row_tags(row, {"closed"});
  }
  stripe(gui_.positions);
}

// The tests run from cheap state to side effects. A pass that is turned away leaves the time stamp
// alone and so does not use up the interval.
void StatusViews::_check_positions_async() {
  if (!_broker_ok.value_or(false)) return;
  const double mono = clock_.monotonic();
  if (_positions_checked && mono - _last_positions_check < POSITIONS_CHECK_SECONDS) return;
  if (positions_busy_->load()) return;
  // Noted before the work starts, so a failed read also waits for the full interval instead of
  // trying again on each pass.
  _positions_checked = true;
  _last_positions_check = mono;
  // The worker gets a copy of the path and a pointer to the clock, and touches neither the window
  // nor this object. The clock must therefore outlive running workers.
  const fs::path settings_path = gui_.settings_path();
  Clock* clock = &clock_;
  on_worker([settings_path, clock]() -> std::function<void(StatusViews&)> {
    std::optional<BrokerHoldings> seen;
    try {
      broker::IBKRBrokerOptions options;
      options.clock = clock;
      const Settings settings = check_settings(settings_path, POSITIONS_CLIENT_ID);
      broker::IBKRBroker broker(settings, options);
      // The inner try block makes sure disconnect is reached after a failed connect or read too,
      // which frees the client id for the next check.
      try {
        broker.connect();
        const std::vector<PositionSnapshot> rows = broker.positions();
        const broker::OpenOrdersSnapshot orders = broker.open_orders_snapshot();
        // Without a configured account the empty text switches off the account filter in
        // broker_holdings.
        seen = broker_holdings(rows, orders, settings.account.value_or(""));
      } catch (...) {
        seen.reset();
      }
      broker.disconnect();
    } catch (...) {
      seen.reset();
    }
    // A failed read leaves the last rows: a broker that does not answer is no proof of flat.
    if (!seen) return {};
    return [holdings = std::move(*seen)](StatusViews& views) { views._set_broker_holdings(holdings); };
  }, positions_busy_);
}

// Redraws at once, since the answer arrives between passes. The tiles are included because the
// number of open positions may have changed.
void StatusViews::_set_broker_holdings(BrokerHoldings holdings) {
  _holdings = std::move(holdings);
  draw_positions();
  update_fundamentals(_values, open_count());
}

std::optional<std::vector<std::string>> StatusViews::unprotected_symbols() const {
  // Only the broker knows which shares sit under a working stop; the book's word on its own
  // stops says nothing about positions it has not adopted.
  if (!_holdings || !_holdings->stops_known) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& [symbol, h] : _holdings->by_symbol)
    if (!holding_fully_stopped(h, true)) out.push_back(symbol);
  return out;
}

// Takes the map by value because operator[] below may insert missing keys.
void StatusViews::update_fundamentals(std::map<std::string, std::string> values, std::size_t open_count) {
  const std::map<std::string, std::string> texts =
      fundamentals_texts(values, open_count, gui_.config_obj.risk_rules.max_open_positions);
  for (const auto& [key, text] : texts) {
    auto it = gui_.fund_vals.find(key);
    // Texts without a tile of their own are passed over, so the window may show fewer tiles than
    // there are texts.
    if (it == gui_.fund_vals.end() || it->second == nullptr) continue;
    set_label(it->second, text.empty() ? "—" : text, TILE_COLOUR);
  }
  // Colours these two tiles after the loop above, which has just reset each tile to the plain
  // colour. The raw values are used because _colour_fund looks for underscored words.
  for (const auto& [tile, raw] : {std::pair<std::string, std::string>{"el_mode", values["el_mode"]},
                                  std::pair<std::string, std::string>{"regime", values["regime"]}}) {
    if (raw.empty()) continue;
    auto it = gui_.fund_vals.find(tile);
    if (it == gui_.fund_vals.end() || it->second == nullptr) continue;
    it->second->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(q(_colour_fund(tile, raw))));
  }
}

// Uses the plan of the last refresh with a fresh clock reading, so the countdown moves on between
// passes. A failed tick is dropped and the next one starts afresh.
void StatusViews::_heartbeat_tick() {
  try {
    const EasternTime now = clock_.eastern_now();
    bool alive = runner_.alive && runner_.alive();
    if (!alive && runner_.foreign_loop) alive = runner_.foreign_loop().has_value();
    if (gui_.header != nullptr) {
      gui_.header->set_clock(q(header_clock_text(now)));
      gui_.header->set_running(alive, alive ? QStringLiteral("BOT RUNNING") : QStringLiteral("BOT STOPPED"));
    }
    if (gui_.heartbeat_status != nullptr)
      gui_.heartbeat_status->setText(q(heartbeat_line(now, _plan, alive)));
    const auto local = std::chrono::floor<std::chrono::seconds>(now.get_local_time());
    // At second 0 the light is checked as well, which lets it change soon after the close. The
    // stored key makes this cheap when nothing has changed.
    if (date::make_time(local - date::floor<date::days>(local)).seconds().count() == 0) _update_traffic_light();
  } catch (...) {
  }
  // Separate from the block above, so listeners get their signal even when the texts could not be
  // updated.
  try {
    emit heartbeat_ticked();
  } catch (...) {
  }
}

void StatusViews::_pulse_tick() {
  try {
    if (gui_.header != nullptr) gui_.header->pulse();
  } catch (...) {
  }
}

void StatusViews::_update_traffic_light() {
  try {
    const live::V13Config& config = gui_.config_obj;
    const EasternTime now = clock_.eastern_now();
    const auto local = std::chrono::floor<std::chrono::seconds>(now.get_local_time());
    const date::year_month_day today{date::floor<date::days>(local)};
    // Stays false on a day without trading, or when the calendar gives no closing time.
    bool after_close = false;
    if (live::is_trading_day(today)) {
      if (auto close = live::market_close_time(today))
        after_close = local - date::floor<date::days>(local) >= *close;
    }
    const fs::path& data = config.paths.data_dir;
    // Joins what the light is recomputed for: the date, whether the close has passed, the week
    // folder and the times of the four files. If none has changed, the costly part below is
    // skipped.
    const std::string key =
        iso_date(today) + "|" + (after_close ? "1" : "0") + "|" + config.paths.week_dir.string() + "|" +
        std::to_string(mtime_ns(data / "QQQ_avwap_full.json")) + "|" +
        std::to_string(mtime_ns(config.paths.week_dir / "QQQ_avwap_full.json")) + "|" +
        std::to_string(mtime_ns(data / "qqq_5y_1d_regular_hours.csv")) + "|" +
        std::to_string(mtime_ns(config.paths.risk_state_path.parent_path() / "qqq_traffic_light.json"));
    if (_traffic_key && *_traffic_key == key) return;
    const live::QqqTrafficLight light = live::current_qqq_traffic_light(config);
    // An unknown light has no usable date, so its age stays 0 instead of being worked out from
    // one.
    std::optional<int> age = 0;
    if (light.colour != "unknown") age = live::qqq_traffic_light_age_sessions(light.as_of, clock_.utc_now());
    if (gui_.traffic != nullptr) gui_.traffic->show_view(traffic_view(traffic_reading(light), age, "customer"));
    // Stored last, so an exception on the way leaves the old key and the next call tries again.
    _traffic_key = key;
  } catch (...) {
  }
}

// `work` runs on its own thread and may use only what it captured. It returns a function to be
// applied to this object through the pump, or an empty one when there is nothing to show. `busy`
// is optional and stays set while the work runs.
void StatusViews::on_worker(std::function<std::function<void(StatusViews&)>()> work,
                            std::shared_ptr<std::atomic<bool>> busy) {
  // The object may be destroyed while the worker runs. QPointer then turns null, and the pump is
  // held by a shared pointer so it can still take the call.
  QPointer<StatusViews> self(this);
  std::shared_ptr<UiPump> pump = gui_.pump();
  std::shared_ptr<std::atomic<int>> in_flight = in_flight_;
  // Counted and marked before the thread starts; inside the thread, a second check could slip in
  // before the flag is set.
  in_flight->fetch_add(1);
  if (busy) busy->store(true);
  std::thread([self, pump, in_flight, busy, work = std::move(work)] {
    std::function<void(StatusViews&)> result;
    try {
      result = work();
    } catch (...) {
    }
    if (result) {
      pump->call([self, result] {
        // Tested when the call is delivered and not on the worker, because the object can still
        // disappear between the two.
        if (!self.isNull()) result(*self);
      });
    }
    // Reached after an exception too, since the work is caught above. A flag left set would block
    // that check from then on.
    if (busy) busy->store(false);
    in_flight->fetch_sub(1);
  }).detach();
}

// Only tests whether a connection to the port opens, without logging in, so it needs no client id.
// It has neither an interval nor a busy flag and runs on each pass.
void StatusViews::_check_broker_async() {
  // Copied here because the worker must not read the window's members.
  const std::string host = gui_._ibkr_host;
  const int port = gui_._ibkr_port;
  on_worker([host, port]() -> std::function<void(StatusViews&)> {
    bool ok = false;
    try {
      broker::tws::Socket socket = broker::tws::Socket::connect_to(host, port, BROKER_PROBE_TIMEOUT_S);
      ok = true;
    } catch (...) {
      ok = false;
    }
    return [ok](StatusViews& views) { views._set_broker_status(ok); };
  });
}

void StatusViews::_set_broker_status(bool ok) {
  // Stored first, so the other checks see the new state even if updating the header fails.
  _broker_ok = ok;
  try {
    if (gui_.header != nullptr) gui_.header->set_broker(ok);
  } catch (...) {
  }
  auto [text, colour] = broker_line(ok, gui_._ibkr_host, gui_._ibkr_port);
  set_label(gui_.broker_status, text, colour);
}

void StatusViews::_check_data_status_async() {
  // A closed market and a missing broker are reported directly, without a worker and without using
  // up the interval. The first pass after either ends can therefore check at once if the last
  // check is old enough.
  if (!live::is_rth_open(clock_.eastern_now())) {
    _set_data_status("closed", "Market data: market closed");
    return;
  }
  if (!_broker_ok.value_or(false)) {
    _set_data_status("unknown", "Market data: broker offline");
    return;
  }
  const double mono = clock_.monotonic();
  // Within the interval the label keeps its last result.
  if (_data_checked && mono - _last_data_check < DATA_CHECK_SECONDS) return;
  if (data_busy_->load()) return;
  _data_checked = true;
  _last_data_check = mono;
  const fs::path settings_path = gui_.settings_path();
  Clock* clock = &clock_;
  on_worker([settings_path, clock]() -> std::function<void(StatusViews&)> {
    StatusLine line{"unknown", "Market data: check failed"};
    try {
      broker::IBKRBrokerOptions options;
      options.clock = clock;
      broker::IBKRBroker broker(check_settings(settings_path, MARKET_DATA_CLIENT_ID), options);
      try {
        broker.connect();
        // The age of the newest one-minute bar measures the delay of the feed; SPY serves as the
        // sample symbol.
        broker::IBKRBroker::HistoricalRequest request;
        request.symbol = "SPY";
        request.bar_size = "1 min";
        request.duration = "1 D";
        request.what_to_show = "TRADES";
        request.use_regular_trading_hours = true;
        std::vector<HistoricalBar> bars = broker.historical_bars(request);
        // Asked after the bars were fetched and while still connected; it decides whether a delay
        // of some minutes is acceptable.
        const bool delayed = broker.paper_trial_delayed_active();
        if (bars.empty()) {
          line = {"unknown", "Market data: no bars (permission?)"};
        } else {
          // The duration is in seconds, so a bar 750 s old gives a lag of 12.5 minutes.
          const double lag =
              std::chrono::duration<double>(clock->utc_now() - bars.back().timestamp.get_sys_time()).count() / 60.0;
          line = data_status_for_lag(lag, delayed);
        }
      } catch (...) {
        line = {"unknown", "Market data: check failed"};
      }
      broker.disconnect();
    } catch (...) {
      line = {"unknown", "Market data: check failed"};
    }
    return [line](StatusViews& views) { views._set_data_status(line.state, line.text); };
  }, data_busy_);
}

// Adds the dot here, so the texts of StatusLine are stored without it.
void StatusViews::_set_data_status(const std::string& state, const std::string& text) {
  set_label(gui_.data_status, "● " + text, data_state_colour(state));
}

void StatusViews::_check_eth_data_async() {
  // A missing check box counts as switched on, and a missing mode box as "controlled".
  if (gui_.eth_on != nullptr && !gui_.eth_on->isChecked()) {
    _set_eth_status("off", "ETH monitor: off");
    return;
  }
  const std::string mode = gui_.eth_mode != nullptr ? gui_.eth_mode->currentText().toStdString() : "controlled";
  if (!_broker_ok.value_or(false)) {
    _set_eth_status("unknown", "ETH monitor: ON (" + mode + ") — broker offline");
    return;
  }
  const double mono = clock_.monotonic();
  if (_eth_checked && mono - _last_eth_check < ETH_CHECK_SECONDS) return;
  if (eth_busy_->load()) return;
  _eth_checked = true;
  _last_eth_check = mono;
  // Tests with a symbol that is really held, the first in alphabetical order, since the data for
  // it is what matters; SPY stands in when nothing is held.
  std::string symbol = _prev_held.empty() ? std::string("SPY") : *_prev_held.begin();
  const fs::path settings_path = gui_.settings_path();
  Clock* clock = &clock_;
  on_worker([settings_path, clock, symbol, mode]() -> std::function<void(StatusViews&)> {
    const std::string on = "ETH monitor: ON (" + mode + ") — ";
    StatusLine line{"unknown", on + "data check failed"};
    try {
      broker::IBKRBrokerOptions options;
      options.clock = clock;
      broker::IBKRBroker broker(check_settings(settings_path, ETH_DATA_CLIENT_ID), options);
      try {
        broker.connect();
        // There are three outcomes: no quote and a delayed quote both become "stale" with
        // different texts, and only a quote that is not delayed is "live". An exception ends as
        // "unknown".
        std::optional<broker::Quote> quote = broker.get_quote(symbol, 6.0, true);
        if (!quote) line = {"stale", on + "NO data for " + symbol + " (no subscription); will alert/defer"};
        else if (quote->delayed) line = {"stale", on + symbol + " DELAYED only; will alert/defer (no live sub)"};
        else line = {"live", on + symbol + " LIVE quote OK"};
      } catch (...) {
        line = {"unknown", on + "data check failed"};
      }
      broker.disconnect();
    } catch (...) {
      line = {"unknown", on + "data check failed"};
    }
    return [line](StatusViews& views) { views._set_eth_status(line.state, line.text); };
  }, eth_busy_);
}

void StatusViews::_set_eth_status(const std::string& state, const std::string& text) {
  set_label(gui_.eth_status, "● " + text, eth_state_colour(state));
}

}  // namespace orvik::app::window
