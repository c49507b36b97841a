#pragma once
// The steps the V1 and V1.2 decision cycles share: the two checks before anything is read,
// the gateway session that is closed on every way out, the account read that sets the
// sizing limits, the decision candles, the regime, the exits, order submission with its
// follow-up, the reconciliation of the book with the broker, and the names of a run's files.
//
// What an order that was sent may leave behind is never lost: its row goes into the order
// log whatever its report says, and a BUY that the broker does not show filled after the
// pause is cancelled (confirmed) before the positions are read, so no share can fill after
// the cycle without being in the book. A BUY whose cancel is not confirmed, or that the
// broker reports filled while its positions do not show it yet, stays in the book as
// planned until a later cycle's broker filter settles it.
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/earlier/v1_positions.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/live/v1_4_base/records.h"
#include "orvik_trader/status.h"

namespace orvik::live::earlier {

// Builds the gateway of a cycle or maintenance for its settings (tests hand in a gateway
// with shorter waits). The default is a plain IBKRBroker on the clock.
using BrokerFactory = std::function<std::unique_ptr<broker::IBKRBroker>(const Settings&, Clock&)>;

struct CycleOptions {
  bool use_ibkr = false;
  bool transmit = false;
  std::optional<Date> session_date;  // none: the latest trading day
  std::optional<Settings> settings;  // none: read from the settings file
  Status status;
  Clock* clock = nullptr;  // the real clock when none
  BrokerFactory make_broker;
};

struct CycleResult {
  MarketRegimeSnapshot market_regime;
  std::vector<SignalDecision> decisions;
  fs::path report_html;
};

// Reason of every would-be BUY of a cycle whose account value could not be read.
inline constexpr std::string_view NO_NET_LIQUIDATION_REASON =
    "IBKR NetLiquidation unreadable; new entries blocked (sizing needs the live account value)";

// Invalid-argument error (ValueError) for transmission without the broker or outside the
// order window (Eastern wall-clock time, seconds included, both ends inclusive).
void check_transmission_allowed(const V1Config& config, bool use_ibkr, bool transmit, Clock& clock);

// The cycle's gateway: says "Disconnecting from IBKR." (or the given line) and disconnects
// when it goes, whatever way the cycle ends.
class BrokerSession {
 public:
  BrokerSession(const Settings& settings, Clock& clock, const BrokerFactory& make_broker, Status say,
                std::string disconnect_line = "Disconnecting from IBKR.");
  ~BrokerSession();
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;
  broker::IBKRBroker& operator*() { return *broker_; }
  broker::IBKRBroker* operator->() { return broker_.get(); }

 private:
  std::unique_ptr<broker::IBKRBroker> broker_;
  Status say_;
  std::string disconnect_line_;
};

Settings settings_or_env(const std::optional<Settings>& settings);

struct AccountRead {
  broker::AccountSnapshot snapshot;
  broker::PositionMap long_positions;
  // NetLiquidation was read and is above 0; without it no entry may be sized.
  bool net_liquidation_known = false;
};

// Account values into the limits and the broker's backstop equity, the long positions, the
// broker filter of `open` (and `starting` made a copy of it), the unmanaged gross exposure.
AccountRead read_account_and_positions(broker::IBKRBroker& broker, V1Config& config, PositionBook& open,
                                       PositionBook& starting, const Status& say);

// The 15:55 candle from the broker's 1-minute bars of the last two days.
DailyCandle broker_decision_candle(broker::IBKRBroker& broker, const std::string& symbol, const V1Config& config,
                                   const std::optional<Date>& session_date, double timeout_seconds, Clock& clock,
                                   const Status& say);
// The candle of the week's price file of the symbol, else of the data folder's history.
DailyCandle file_decision_candle(const V1Config& config, const std::string& symbol,
                                 const std::optional<Date>& session_date, const Status& say);
// The week's "04_source_price_data" file of the symbol.
fs::path week_price_file(const fs::path& week_dir, std::string_view symbol);

// The 3:55 regime: the data folder's SPY and QQQ histories each extended by its candle.
MarketRegimeSnapshot decision_regime(const V1Config& config, const DailyCandle& spy, const DailyCandle& qqq,
                                     const Date& active);

// The exit decision of each open position in symbol order; a position without a candle
// gets a SKIP with its recorded reason, or "missing candle for managed position".
std::vector<SignalDecision> exit_decisions(const V1Config& config, const PositionBook& open,
                                           const std::map<std::string, DailyCandle>& candles,
                                           const std::map<std::string, std::string>& missing_reasons,
                                           const MarketRegimeSnapshot& regime);

// The approved SELL of an unmanaged watchlist position on a market-regime exit.
SignalDecision unmanaged_exit(const std::string& symbol, const PositionSnapshot& row, const DailyCandle& candle,
                              const V1Config& config);

// A decision's fields as the order log holds them (decimals as text, none as null).
json decision_fields(const SignalDecision& d);

// One order that a cycle placed (or tried to).
struct SubmittedOrder {
  SignalDecision decision;
  std::optional<long long> order_id;  // none: the gateway refused it before sending
  std::string last_status;            // the status of its last report
};

struct Submission {
  std::vector<json> rows;
  std::vector<SubmittedOrder> submitted;  // every order that was sent, in order
  // The gateway's refusal that ended the submission (live permission, BUY backstop); the
  // orders before it were sent and are followed, the cycle then fails with it.
  std::exception_ptr refusal;
};

// The version's additions to the submission: V1.2 logs the order flags.
struct SubmissionForm {
  bool v12 = false;
};

// Sends the candidates in order and follows each (report, then the position when
// transmitting). `row_of` gives the decision part of a row. A failure while following an
// order goes into its row ("ibkr_error") and the next order is sent.
Submission submit_candidates(broker::IBKRBroker& broker, const std::vector<SignalDecision>& candidates, bool transmit,
                             const broker::AccountSnapshot& snapshot,
                             const std::function<json(const SignalDecision&)>& row_of, SubmissionForm form,
                             const Status& say);

// The book after the orders: earlier positions the broker still shows long (synced), BUYs
// the broker shows filled (synced), and BUYs that may hold shares the positions do not show
// yet (as planned). Pauses 5 s on the clock first when anything was submitted.
PositionBook reconcile_managed_state_with_ibkr(broker::IBKRBroker& broker, const std::vector<SubmittedOrder>& submitted,
                                               const PositionBook& existing, const PositionBook& planned,
                                               const Status& status, Clock& clock);

// The book saved when the reconciliation itself failed: the starting book and the planned
// position of every BUY that was sent, so that none is lost; those carry a note that the
// broker has yet to confirm them (the next cycle's broker filter settles them).
PositionBook unreconciled_book(const PositionBook& planned, const PositionBook& starting,
                               const std::vector<SubmittedOrder>& submitted);

struct CycleFiles {
  fs::path decisions_csv;
  fs::path report_html;
  fs::path order_log;
};
// "<prefix>decisions_<date>_<stamp>.csv" (and report, orders) with the Eastern stamp of now.
CycleFiles cycle_files(const V1Paths& paths, std::string_view prefix, const Date& active, SysTime now);

// A decision page: the note box lines and the table cells are plain texts, escaped here.
struct DecisionPage {
  std::string title;
  std::string heading;
  std::vector<std::string> note_lines;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::string left_aligned_cells;  // CSS selectors besides the first and last cells, e.g. "td:nth-child(8)"
};
void write_decision_page(const fs::path& path, const DecisionPage& page);

// The text of a decimal for a page or status line; "" for none.
std::string decimal_text(const std::optional<Decimal>& value);
std::string py_bool(bool value);

}  // namespace orvik::live::earlier
