// The broker leg's sessions on the broker gateway.
#include "orvik_trader/broker/ibkr.h"
#include "orvik_trader/materials/price_history_fallback.h"

namespace orvik::materials {

namespace {

// Serves the session interface by forwarding to a broker object of its own, so each session has
// separate connection state.
class GatewaySession final : public DailyBarSession {
 public:
  GatewaySession(const Settings& settings, broker::IBKRBrokerOptions options)
      : broker_(settings, std::move(options)), app_(broker_.app()) {}

  void connect(double timeout_seconds) override { broker_.connect(timeout_seconds); }

  std::vector<HistoricalBar> daily_bars(const std::string& symbol, const std::string& duration,
                                        const std::string& what_to_show, double timeout_seconds) override {
    broker::IBKRBroker::HistoricalRequest request;
    request.symbol = symbol;
    request.duration = duration;
    request.bar_size = "1 day";
    request.what_to_show = what_to_show;
    request.use_regular_trading_hours = true;
    request.timeout_seconds = timeout_seconds;
    return broker_.historical_bars(request);
  }

  void disconnect() override { broker_.disconnect(); }

  // The request side's own disconnect, which the gateway allows from any thread.
  void break_connection() noexcept override {
    // The method is noexcept, so an exception leaving it would end the process; a failed
    // disconnect is therefore swallowed.
    try {
      if (app_) app_->disconnect();
    } catch (...) {
    }
  }

 private:
  // Must stay declared before app_: members are built in declaration order, and app_ is taken from
  // the finished broker.
  broker::IBKRBroker broker_;
  std::shared_ptr<broker::IBKRApp> app_;
};

}  // namespace

DailyBarSessionFactory gateway_daily_bar_sessions(Status log) {
  // The factory may be called repeatedly, so it keeps the log and gives each session a copy. The
  // session comes back unconnected; connecting is left to the caller.
  return [log = std::move(log)](const Settings& settings) -> std::shared_ptr<DailyBarSession> {
    broker::IBKRBrokerOptions options;
    options.log = log;
    return std::make_shared<GatewaySession>(settings, std::move(options));
  };
}

}  // namespace orvik::materials
