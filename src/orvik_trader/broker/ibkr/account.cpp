// Account reads: the account summary with its ledger and USD rate, per-currency ledgers,
// positions and the day's executions with their commissions.
#include <algorithm>

#include "orvik_trader/billing_ledger.h"
#include "orvik_trader/broker/ibkr/internal.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::broker {

std::vector<AccountValue> IBKRBroker::summary_request(const std::string& tags, double wait_seconds,
                                                      const std::string& what) {
  IBKRApp& app = *app_;
  const long long id = next_request_id();
  {
    std::lock_guard lock(app.mutex_);
    app.account_summary_request_ = id;
    app.account_summary_rows_.clear();
    app.account_summary_ready_.raised = false;
  }
  app.client().reqAccountSummary(id, "All", tags);
  bool got;
  bool gone;
  std::vector<AccountValue> rows;
  {
    std::unique_lock lock(app.mutex_);
    got = app.wait_locked(lock, wait_seconds, [&] { return app.account_summary_ready_.raised; });
    gone = app.session_gone_locked();
    rows = app.account_summary_rows_;
    app.account_summary_request_ = -1;
    app.account_summary_rows_.clear();
  }
  app.client().cancelAccountSummary(id);
  if (!got) throw IBKRConnectionError(detail::read_failure_text(gone, what + " from IBKR"));
  return rows;
}

std::vector<AccountValue> IBKRBroker::account_summary(double timeout_seconds, bool synthesize_usd_rate) {
  static const std::string TAGS =
      "NetLiquidation,TotalCashValue,AvailableFunds,BuyingPower,GrossPositionValue,ExcessLiquidity,"
      "FullExcessLiquidity,MaintMarginReq,FullMaintMarginReq,EquityWithLoanValue,ExchangeRate";
  std::vector<AccountValue> rows = summary_request(TAGS, timeout_seconds, "account summary");
  auto ledger = summary_request("$LEDGER:USD", timeout_seconds, "account summary");
  rows.insert(rows.end(), ledger.begin(), ledger.end());

  const std::string pinned = settings_.account ? normalize_account(*settings_.account) : "";
  if (!pinned.empty()) {
    std::erase_if(rows, [&](const AccountValue& r) {
      std::string a = normalize_account(r.account);
      return !a.empty() && a != pinned;
    });
  }
  if (synthesize_usd_rate) {
    bool has_rate = std::any_of(rows.begin(), rows.end(), [](const AccountValue& r) {
      return r.tag == "ExchangeRate" && ascii_upper(r.currency) == "USD";
    });
    if (!has_rate) {
      std::string base;
      for (const auto& r : rows) {
        if (r.tag == "NetLiquidation" && !r.currency.empty()) {
          base = r.currency;
          break;
        }
      }
      if (!base.empty() && ascii_upper(trim(base)) != "USD") {
        auto rate = fetch_usd_base_rate(base, this, [this](std::string_view line) { say_log(line); }, clock_);
        if (rate && *rate > Decimal(0)) {
          std::string account = !pinned.empty() ? pinned : (rows.empty() ? "" : rows.front().account);
          rows.push_back(AccountValue{account, "ExchangeRate", rate->to_string(), "USD"});
        }
      }
    }
  }
  // The day's account value goes to the ledger; it never disturbs a read of the account.
  record_from_account_rows(rows, settings_, *clock_, [this](std::string_view line) { say_log(line); });
  return rows;
}

std::vector<AccountValue> IBKRBroker::fx_ledgers(double timeout_seconds) {
  auto deadline = detail::deadline_after(timeout_seconds);
  auto left = [&] {
    double s = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    return std::max(s, 0.1);
  };
  auto ledger = [&](const std::string& tags) {
    return summary_request(tags, left(), tags + " ledgers");
  };
  std::vector<AccountValue> all = ledger("$LEDGER:ALL");
  const std::string pinned = settings_.account ? normalize_account(*settings_.account) : "";
  if (pinned.empty()) return all;
  const bool single_login = app_->managed_accounts().size() <= 1;
  auto accepted = [&](const AccountValue& r) {
    std::string a = normalize_account(r.account);
    return a == pinned || (single_login && a.empty());
  };
  std::vector<AccountValue> mine;
  std::copy_if(all.begin(), all.end(), std::back_inserter(mine), accepted);
  if (!mine.empty()) return mine;
  std::set<std::string> currencies;
  for (const auto& r : all) {
    if (r.tag != "Currency" && r.tag != "CashBalance") continue;
    std::string c = ascii_upper(trim(r.currency));
    if (!c.empty() && c != "BASE") currencies.insert(c);
  }
  for (const auto& c : currencies) {
    auto rows = ledger("$LEDGER:" + c);
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(mine), accepted);
  }
  return mine;
}

std::vector<PositionSnapshot> IBKRBroker::positions(double timeout_seconds) {
  IBKRApp& app = *app_;
  {
    std::lock_guard lock(app.mutex_);
    app.position_rows_.clear();
    app.positions_ready_.raised = false;
    app.positions_dropped_.reset();
    app.positions_active_ = true;
  }
  app.client().reqPositions();
  bool got;
  bool gone;
  std::optional<std::string> dropped;
  std::vector<PositionSnapshot> rows;
  {
    std::unique_lock lock(app.mutex_);
    got = app.wait_locked(lock, timeout_seconds,
                          [&] { return app.positions_ready_.raised || app.positions_dropped_.has_value(); });
    gone = app.session_gone_locked();
    dropped = app.positions_dropped_;
    rows = app.position_rows_;
    app.positions_active_ = false;
    app.positions_dropped_.reset();
    app.position_rows_.clear();
  }
  app.client().cancelPositions();
  // A partial list is never taken as the account's positions: a missing row would pass
  // for a flat position.
  if (dropped) {
    throw IBKRConnectionError("IBKR sent a position row that cannot be read (" + *dropped +
                              "); the positions were not used.");
  }
  if (!got) throw IBKRConnectionError(detail::read_failure_text(gone, "positions from IBKR"));
  const std::string pinned = settings_.account ? normalize_account(*settings_.account) : "";
  if (!pinned.empty()) std::erase_if(rows, [&](const PositionSnapshot& p) { return normalize_account(p.account) != pinned; });
  return rows;
}

std::vector<ExecutionRow> IBKRBroker::executions(double timeout_seconds) {
  IBKRApp& app = *app_;
  const long long id = next_request_id();
  {
    std::lock_guard lock(app.mutex_);
    app.executions_by_request_[id] = {};
    app.executions_ready_by_request_[id] = {};
  }
  auto forget = [&] {
    std::lock_guard lock(app.mutex_);
    app.executions_by_request_.erase(id);
    app.executions_ready_by_request_.erase(id);
    app.executions_dropped_by_request_.erase(id);
  };
  tws::ExecutionFilter filter;
  if (settings_.account) filter.acct_code = trim(*settings_.account);
  app.client().reqExecutions(id, filter);
  std::vector<ExecutionRow> rows;
  {
    std::unique_lock lock(app.mutex_);
    bool got = app.wait_locked(lock, timeout_seconds, [&] {
      return app.executions_ready_by_request_[id].raised || app.executions_dropped_by_request_.count(id) > 0;
    });
    std::optional<std::string> dropped;
    if (auto d = app.executions_dropped_by_request_.find(id); d != app.executions_dropped_by_request_.end()) {
      dropped = d->second;
    }
    const bool gone = app.session_gone_locked();
    if (dropped || !got) {
      lock.unlock();
      forget();
      // The day's executions decide what was bought and sold: a missing one is no answer.
      if (dropped) {
        throw IBKRConnectionError("IBKR sent an execution row that cannot be read (" + *dropped +
                                  "); the executions were not used.");
      }
      throw IBKRConnectionError(detail::read_failure_text(gone, "executions from IBKR"));
    }
    // The platform repeats an execution (after a reconnect, to a new request): one row per
    // execution id, or every fill counts twice in what was bought, sold and paid.
    std::map<std::string, std::size_t> at;
    for (const auto& r : app.executions_by_request_[id]) {
      if (r.exec_id.empty()) {
        rows.push_back(r);
        continue;
      }
      auto [it, fresh] = at.try_emplace(r.exec_id, rows.size());
      if (fresh) {
        rows.push_back(r);
      } else {
        rows[it->second] = r;
      }
    }
  }
  std::set<std::string> ids;
  for (const auto& r : rows) {
    if (!r.exec_id.empty()) ids.insert(r.exec_id);
  }
  std::map<std::string, CommissionRow> by_exec;
  {
    // Commission reports may trail the end marker a little.
    std::unique_lock lock(app.mutex_);
    auto all_reported = [&] {
      by_exec.clear();
      for (const auto& c : app.commission_reports_) by_exec[c.exec_id] = c;
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& e) { return by_exec.count(e) > 0; });
    };
    app.wait_locked(lock, 1.5, all_reported);
    all_reported();
  }
  for (auto& r : rows) {
    auto it = by_exec.find(r.exec_id);
    if (it != by_exec.end()) {
      r.commission = it->second.commission;
      r.commission_currency = it->second.currency;
    }
  }
  forget();
  return rows;
}

}  // namespace orvik::broker
