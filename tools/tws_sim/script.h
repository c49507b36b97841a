#pragma once
// The simulator's line protocol: one command per line, for script files and for the
// program's standard input. Blank lines and lines starting with '#' are ignored.
//
//   version N | port N                      (before start: server version, listening port
//                                            0 to 65535, 0 for any free port)
//   account ID [BASE]                       managed ID,ID,...
//   value ACCOUNT TAG VALUE CURRENCY        ledger ACCOUNT CURRENCY TAG VALUE
//   position ACCOUNT SYMBOL QTY AVGCOST
//   option_position ACCOUNT SYMBOL C|P EXPIRY STRIKE QTY AVGCOST
//                                           (an option on SYMBOL beside its stock, secType
//                                            OPT, EXPIRY yyyymmdd, multiplier 100: option_position
//                                            DU111 AAPL C 20260619 200 -2 3.10)
//   listing_position ACCOUNT SYMBOL CURRENCY EXCHANGE QTY AVGCOST [con_id=N] [first]
//                                           (another listing of SYMBOL as stock, with a
//                                            contract id of its own, reported after the US
//                                            stock rows, or before them with "first":
//                                            listing_position DU111 FLAT CAD TSE 50 20.10)
//   quote SYMBOL bid=X ask=X last=X close=X bid_size=X ask_size=X last_size=X volume=X [delayed]
//                                           [changed=2026-03-02T15:00:00Z] (when the market
//                                            last changed, sent as the last trade's time
//                                            stamp; without it the quote carries none)
//   bar SYMBOL DATE OPEN HIGH LOW CLOSE VOLUME WAP COUNT [what=WHAT] [size=SIZE]
//                                           (SIZE: a bar size, "1_day" by default; an
//                                            underscore in DATE or SIZE stands for a blank:
//                                            size=1_min, 20260302_09:30:00_US/Eastern).
//                                           A request gets the bars of its symbol and bar
//                                           size (its what-to-show first, else those
//                                           without one), dated from its end (or the
//                                           clock) back over its duration.
//   histerror SYMBOL CODE TEXT...
//   time 2026-03-02T15:00:00Z               advance SECONDS
//   fault none|refuse|silent|close_after_greeting|client_id_in_use|no_next_valid_id|no_accounts
//   stall KIND | release | omit_end KIND | keep_end KIND | repeat_open_order_end N
//   undecodable_open_orders N               (every open-order listing carries N open-order
//                                            messages the client cannot decode, before its
//                                            end marker; 0 stops it)
//   unreadable_tail CLIENT ORDER_ID [off]   (the order's open-order messages read up to its
//                                            perm id; a field after it cannot be decoded;
//                                            ORDER_ID 0: the client's last order typed in TWS)
//   drop | drop_on KIND                     (KIND: account_summary, positions, executions,
//                                            historical_data, market_data, open_orders,
//                                            place_order, cancel_order, ids)
//   drop_after N                            (drop every connection once the N-th client
//                                            message from now on is answered; 0 disarms)
//   autofill on|off | fill ORDER_ID QTY PRICE
//   reject CODE STATUS|- [symbol=SYM] [accepted] TEXT...
//                                           (accepted: the order is taken first, openOrder
//                                            and its working status, then refused with the
//                                            error and, 300 ms later, STATUS, Inactive
//                                            for "-")
//   cancel_outcome STATUS [no202]
//   notices CODE,CODE...|none               (the farm notices sent at connect, 2104 alone
//                                            by default: notices 2104,2106,2158)
//   notice CODE [TEXT...]                   (an error-channel message to every session
//                                            now, id -1: 1100, 1101, 1102, 2110, ...; the
//                                            platform's text when none is given)
//   order_warnings on|off [gap_ms=N]        (2109 for an order whose outside-hours flag
//                                            its type ignores, 399 for one that waits for
//                                            the open; each before the order's own reports,
//                                            which follow N ms later, 300 by default)
//   stops_presubmitted on|off               (stops stay PreSubmitted while they work)
//   next_id N                               (the id nextValidId reports from now on; an id
//                                            an ended order of the client used gets 103)
//   mute KIND | unmute KIND                 (requests of KIND are carried out but never
//                                            answered)
//   repeat_executions N                     (each execution N times in every executions
//                                            reply, as after a reconnect)
//   late_commissions on|off | release_commissions
//   manual ACCOUNT SYMBOL ACTION QTY TYPE PRICE [TIF]
//   api_order CLIENT ORDER_ID ACCOUNT SYMBOL ACTION QTY TYPE PRICE [TIF]
//                                           (an order of another API client under an id of
//                                            its own, which may repeat one of this client's)
//   split SYMBOL NUM DEN                    (NUM shares for DEN: split AAPL 2 1)
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "tws_sim/sim.h"

namespace orvik::tws_sim {

class ScriptError : public Error {
 public:
  explicit ScriptError(const std::string& message) : Error(message, "ScriptError") {}
};

// Options from the "version" and "port" lines of a script.
SimOptions options_from_script(const std::vector<std::string>& lines, SimOptions base = {});
// Runs one command on a simulator ("version" and "port" are ignored once started).
// Throws ScriptError on a line it cannot read.
void run_command(Simulator& sim, std::string_view line);
// One line per message received: the client id and the message's name.
std::vector<std::string> received_lines(const Simulator& sim);
// One line per order placed: "ID SYMBOL ACTION QTY TYPE [lmt=X] [stop=X] [TIF] [what-if]".
std::vector<std::string> placed_order_lines(const Simulator& sim);
// One line per sell violation: "TIME client=C order=ID ACCOUNT SYMBOL quantity=Q
// position=P working=W WHAT", the time in UTC as the "time" command takes it.
std::vector<std::string> sell_violation_lines(const Simulator& sim);

}  // namespace orvik::tws_sim
