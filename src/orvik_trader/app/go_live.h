#pragma once
// What the window needs to switch between paper and live without ever trading itself: a
// read-only broker probe under harmless settings, the refusal of live ports during setup,
// probe client ids that cannot collide with the running bot, the account-size floor for
// going live, and the two settings rewrites Go Live and Back to paper.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_trader/decimal.h"
#include "orvik_trader/models.h"

namespace orvik::app {

namespace fs = std::filesystem;

inline constexpr std::string_view LIVE_PROFILE = "tws-live";
inline constexpr int LIVE_PORT = 7496;
inline constexpr int PAPER_API_PORT = 7497;
inline constexpr int LIVE_API_PORTS[] = {7496, 4001};
inline const Decimal MIN_ACCOUNT_CAD{5000};
inline const Decimal RECOMMENDED_ACCOUNT_CAD{7000};
inline const Decimal DEFAULT_USD_CAD = Decimal::from_string("1.37");

// Client ids of the window's own connections, all apart from the bot's.
inline constexpr int GO_LIVE_PROBE_CLIENT_ID = 1099;
inline constexpr int SELF_TEST_PROBE_CLIENT_ID = 9199;
inline constexpr int BACK_TO_PAPER_CLIENT_ID_OFFSET = 900;
inline constexpr int BACK_TO_PAPER_FALLBACK_CLIENT_ID = 1901;

struct BrokerProbe {
  bool ok = false;
  std::string account;                // reported by TWS at connect
  std::optional<Decimal> nlv;
  std::string base_currency;          // the currency of nlv
  std::optional<Decimal> usd_to_base; // base-currency units per USD
  std::vector<std::string> accounts;  // every account of the login
  std::string error;                  // why, when !ok
};

struct GoLiveDecision {
  bool allowed = false;
  std::optional<Decimal> nlv_cad;
  std::string reason;
};

// A whole number as a person types it (a port, a client id): blanks around it, an
// optional sign; none for anything else.
std::optional<long long> whole_number(std::string_view text);

// The refusal text for a port setup must not use, "" when the port is fine.
std::string paper_port_problem(std::string_view port);
std::string paper_port_problem(int port);

// 1097 when the bot runs as 1098, else 1098 (a text that is no whole number counts as 0).
int probe_client_id(std::string_view bot_client_id);
int probe_client_id(long long bot_client_id);

// The bot's IBKR_CLIENT_ID from the settings file plus 900; 1901 when it cannot be read.
int back_to_paper_client_id(const std::optional<fs::path>& settings_path = std::nullopt);

// The broker's own connection failures as their message (already written for the
// investor); any other failure as "<kind>: <message>".
std::string connect_error_text(const std::exception& e);
std::string connect_error_text(std::exception_ptr e);

// (net liquidation value, its currency): the first NetLiquidation row of the account (all
// rows when the account has none) with a number and a real currency, else the USD value
// of those rows and "USD", else (none, "").
std::pair<std::optional<Decimal>, std::string> net_liquidation_in_base(
    const std::optional<std::vector<AccountValue>>& rows, std::string_view account = "");

struct ProbeRequest {
  std::string profile;
  std::string host = "127.0.0.1";
  std::string port;
  std::string client_id;
  std::string account;
  double timeout = 15.0;
  bool accounts_only = false;
};
// Connects with harmless settings (no live trading, one-share rails), runs every session
// check of the gateway, reads the accounts and, unless accounts_only, the account value.
// Never places an order and never throws; always disconnects.
BrokerProbe probe_broker(const ProbeRequest& request);

// (CAD value, note), rounded to cents half to even.
std::pair<std::optional<Decimal>, std::string> nlv_in_cad(const std::optional<Decimal>& nlv,
                                                          std::string_view base_currency,
                                                          const std::optional<Decimal>& usd_to_base);

GoLiveDecision golive_decision(const BrokerProbe& probe, const Decimal& floor_cad = MIN_ACCOUNT_CAD);

// Switches the settings file to live for `live_account`. Before anything is written the
// account must be a live id (U...) and this machine must hold a valid live-risk
// acknowledgment for it; otherwise ValueError and the file stays as it was. Returns the
// path written.
fs::path apply_go_live(std::string_view live_account, std::string_view host = "127.0.0.1", int port = LIVE_PORT,
                       const std::optional<fs::path>& settings_path = std::nullopt);

// Switches the settings file to paper, pinned to `paper_account` (a DU/DF id) or unpinned
// when it is empty. A live id is refused with ValueError before anything is written.
fs::path apply_back_to_paper(std::string_view paper_account = "", std::string_view host = "127.0.0.1",
                             int port = PAPER_API_PORT, const std::optional<fs::path>& settings_path = std::nullopt);

}  // namespace orvik::app
