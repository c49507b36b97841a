#pragma once
// What the window shows of the runner's work, rebuilt from the shared data folder: the
// Action Panel (date, next step with its countdown, today's actions, the freeze, not-running
// and pause banners), the positions table, the Fundamentals tiles, the traffic-light
// ribbon, the header's clock and running state, and the four status lines of the Controls
// panel. Three timers drive it: the view refresh (15 s after the end of each run), the
// heartbeat (every second) and the pulse (every 450 ms).
//
// The broker, market-data and extended-hours checks run on worker threads and reach the
// widgets only through the hand-off queue, so a broker that does not answer never holds up
// the window. Their API sessions use client ids the runner never uses.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <QObject>
#include <QTimer>

#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/state/state_files.h"

namespace orvik::app::window {

class BotGui;

inline constexpr int MARKET_DATA_CLIENT_ID = 9092;
inline constexpr int ETH_DATA_CLIENT_ID = 9094;
// The window's own look at the account's positions and working orders.
inline constexpr int POSITIONS_CLIENT_ID = 9093;
inline constexpr int CONSUMER_CLIENT_ID_OFFSET = 10;
inline constexpr int VIEW_REFRESH_MS = 15000;
inline constexpr int HEARTBEAT_MS = 1000;
inline constexpr int PULSE_MS = 450;
inline constexpr double DATA_CHECK_SECONDS = 60.0;
inline constexpr double ETH_CHECK_SECONDS = 180.0;
inline constexpr double POSITIONS_CHECK_SECONDS = 60.0;
inline constexpr double BROKER_PROBE_TIMEOUT_S = 1.5;

// The client id of a window check: `base`, 10 higher on a second deployment.
int window_check_client_id(int base);

// One position as the broker reported it at the window's last positions check.
struct BrokerHolding {
  std::string symbol;
  Decimal quantity;      // negative for a short
  Decimal average_cost;  // NaN when the broker sent none
  // Working stop orders on the closing side (of any origin, hand-placed ones included):
  // the shares they cover and their stop prices.
  Decimal stop_shares;
  std::vector<std::string> stop_prices;
  bool operator==(const BrokerHolding&) const = default;
};
struct BrokerHoldings {
  std::map<std::string, BrokerHolding> by_symbol;  // upper-case symbols, non-zero positions
  // The order listing was complete: a holding without stop rows has none at the broker.
  bool stops_known = false;
};
// The holdings in the broker's rows (of `account` when one is pinned) with the working stops
// of the order listing.
BrokerHoldings broker_holdings(const std::vector<PositionSnapshot>& positions, const broker::OpenOrdersSnapshot& orders,
                               const std::string& account);
// The Action Panel's banner for a loop that holds the data folder's guard without being the
// window's own child (`pid` 0 when unknown).
std::string foreign_loop_banner(long pid);
// Whether the working stops cover every share of the holding (never when they are unknown).
bool holding_fully_stopped(const BrokerHolding& holding, bool stops_known);

class StatusViews : public QObject {
  Q_OBJECT
 public:
  // What the views ask about the runner.
  struct RunnerState {
    std::function<bool()> alive;
    std::function<bool()> starting;
    // The process id of a loop this window did not start that holds the data folder's loop
    // guard (0 when its id is unknown); none when no other loop runs. None: never.
    std::function<std::optional<long>()> foreign_loop;
  };
  struct Options {
    // Starts the three timers once the layout exists; tests leave them off and call the
    // ticks themselves.
    bool timers = true;
  };
  StatusViews(BotGui& gui, Clock& clock, RunnerState runner, Options options);
  StatusViews(BotGui& gui, Clock& clock, RunnerState runner) : StatusViews(gui, clock, std::move(runner), Options{}) {}
  ~StatusViews() override;

  void _refresh_loop();
  void _refresh_once();
  void _heartbeat_tick();
  void _pulse_tick();
  void _update_traffic_light();

  void _check_broker_async();
  void _set_broker_status(bool ok);
  void _check_data_status_async();
  void _set_data_status(const std::string& state, const std::string& text);
  void _check_eth_data_async();
  void _set_eth_status(const std::string& state, const std::string& text);
  // Reads the account's positions and working orders from the broker (every 60 s at most,
  // only while the broker answers) and shows every position, adopted or not.
  void _check_positions_async();
  void _set_broker_holdings(BrokerHoldings holdings);

  // Symbols the broker reports as held whose shares are not all under a working stop at the
  // broker (from the positions check; before it, the book's own stop states). None when the
  // window cannot tell.
  std::optional<std::vector<std::string>> unprotected_symbols() const;
  const std::optional<BrokerHoldings>& broker_holdings_seen() const { return _holdings; }

  // Checks still running on their worker threads.
  int checks_in_flight() const { return in_flight_->load(); }
  const std::optional<live::WakeupPlan>& plan() const { return _plan; }
  std::optional<bool> broker_ok() const { return _broker_ok; }
  const std::map<std::string, std::string>& closed_today() const { return _closed_today; }
  // Upper-case symbols of the managed positions at the last refresh that could read them.
  const std::set<std::string>& held() const { return _prev_held; }

 signals:
  // Every heartbeat, after the header and the heartbeat line (the Start/Stop button and the
  // idle notice listen).
  void heartbeat_ticked();
  // At the end of every view refresh (the watchlist panel takes its turn here).
  void view_refreshed();

 private:
  void start_timers();
  void run_step(const char* name, const std::function<void()>& step);
  void fill_positions(const std::map<std::string, std::string>& prices, const EasternTime& now);
  void draw_positions();
  // Managed positions plus the broker's positions outside the book.
  std::size_t open_count() const;
  void update_fundamentals(std::map<std::string, std::string> values, std::size_t open_count);
  // Starts `work` on a worker thread; its result function runs on the window thread.
  // `busy`, when given, is set for as long as the worker runs.
  void on_worker(std::function<std::function<void(StatusViews&)>()> work,
                 std::shared_ptr<std::atomic<bool>> busy = nullptr);

  BotGui& gui_;
  Clock& clock_;
  RunnerState runner_;
  Options options_;
  QTimer* refresh_timer_ = nullptr;
  QTimer* heartbeat_timer_ = nullptr;
  QTimer* pulse_timer_ = nullptr;
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
  // A check whose broker does not answer may outlast its period; the next one waits for it
  // rather than open a second session under the same client id.
  std::shared_ptr<std::atomic<bool>> data_busy_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> eth_busy_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> positions_busy_ = std::make_shared<std::atomic<bool>>(false);

  std::optional<live::WakeupPlan> _plan;
  std::set<std::string> _prev_held;
  std::map<std::string, std::string> _closed_today;
  std::optional<std::string> _log_day;
  std::optional<bool> _broker_ok;
  double _last_data_check = 0.0;
  double _last_eth_check = 0.0;
  bool _data_checked = false;
  bool _eth_checked = false;
  double _last_positions_check = 0.0;
  bool _positions_checked = false;
  // What the last refresh read and drew from, kept for the positions check's redraw.
  std::optional<live::ManagedBook> _book;
  std::map<std::string, std::string> _prices;
  std::map<std::string, std::string> _values;
  std::string _today_iso;
  int _hour = 0;
  std::optional<BrokerHoldings> _holdings;
  std::optional<std::string> _traffic_key;
  std::string _book_error;
};

}  // namespace orvik::app::window
