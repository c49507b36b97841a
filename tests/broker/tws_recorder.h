/*
 * Turns callbacks into text lines that a test on another thread can wait for. Overridden callbacks
 * format their arguments and pass the line to add(), which appends it under the mutex and wakes
 * the waiters. The waits and lookups compare a prefix with the start of each line, over everything
 * recorded since construction. Nothing is ever removed, so a repeat of an event has to be awaited
 * by count. Open orders are also stored whole, for fields the text leaves out.
 */
#pragma once
// An EWrapper for tests: records every callback as a line of text and lets the test wait
// (bounded) until a line shows up.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "orvik_trader/broker/tws/ewrapper.h"

namespace orvik::broker::tws::testing {

// A missing value becomes "-", which keeps it apart from a real zero.
inline std::string text(const OptDecimal& d) { return d ? d->to_string() : "-"; }

inline Decimal dec(const char* text) { return Decimal::from_string(text); }

// A US stock routed SMART, as requests name it.
inline Contract stock(const std::string& symbol) {
  // The contract id is left unset; requests identify the stock by symbol, type, exchange and
  // currency.
  Contract c;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

class Recorder : public EWrapper {
 public:
  void nextValidId(long long id) override { add("nextValidId " + std::to_string(id)); }
  void managedAccounts(const std::string& list) override { add("managedAccounts " + list); }
  void error(long long id, long long, int code, const std::string& msg, const std::string&) override {
    add("error " + std::to_string(id) + " " + std::to_string(code) + " " + msg);
  }
  void openOrder(long long id, const Contract& c, const Order& o, const OrderState& s) override {
    {
      // The row is stored before its line is added, so a test woken by the line finds the row. The
      // lock ends with this block because add() takes the same mutex, which can't be locked twice
      // by one thread.
      std::lock_guard lock(mutex_);
      open_orders_.push_back({c, o, s});
    }
    add("openOrder " + std::to_string(id) + " " + c.symbol + " " + o.action + " " + o.order_type + " " + s.status +
        " client=" + std::to_string(o.client_id) + " perm=" + std::to_string(o.perm_id) + (o.what_if ? " whatif" : "") +
        (s.maint_margin_change.empty() ? "" : " maintChange=" + s.maint_margin_change));
  }
  void openOrderEnd() override { add("openOrderEnd"); }
  void orderStatus(long long id, const std::string& status, const OptDecimal& filled, const OptDecimal& remaining,
                   const OptDecimal& avg, long long, long long, const OptDecimal&, int client, const std::string&,
                   const OptDecimal&) override {
    add("orderStatus " + std::to_string(id) + " " + status + " filled=" + text(filled) + " remaining=" +
        text(remaining) + " avg=" + text(avg) + " client=" + std::to_string(client));
  }
  void execDetails(long long req, const Contract& c, const Execution& e) override {
    // The execution id comes last because tests match prefixes: they can stop at the order number
    // without knowing the id.
    add("execDetails " + std::to_string(req) + " " + c.symbol + " " + e.side + " " + text(e.shares) + "@" +
        text(e.price) + " order=" + std::to_string(e.order_id) + " " + e.exec_id);
  }
  void execDetailsEnd(long long req) override { add("execDetailsEnd " + std::to_string(req)); }
  void commissionReport(const CommissionReport& r) override {
    add("commissionReport " + r.exec_id + " " + text(r.commission) + " " + r.currency);
  }
  void accountSummary(long long req, const std::string& account, const std::string& tag, const std::string& value,
                      const std::string& currency) override {
    add("accountSummary " + std::to_string(req) + " " + account + " " + tag + " " + value + " " + currency);
  }
  void accountSummaryEnd(long long req) override { add("accountSummaryEnd " + std::to_string(req)); }
  void position(const std::string& account, const Contract& c, const OptDecimal& pos, const OptDecimal& avg) override {
    add("position " + account + " " + c.symbol + " " + text(pos) + " " + text(avg));
  }
  void positionEnd() override { add("positionEnd"); }
  void historicalData(long long req, const Bar& b) override {
    add("historicalData " + std::to_string(req) + " " + b.date + " " + text(b.close));
  }
  void historicalDataEnd(long long req, const std::string&, const std::string&) override {
    add("historicalDataEnd " + std::to_string(req));
  }
  void tickPrice(long long req, int type, const OptDecimal& price, const TickAttrib&) override {
    add("tickPrice " + std::to_string(req) + " " + std::to_string(type) + " " + text(price));
  }
  void tickSize(long long req, int type, const OptDecimal& size) override {
    add("tickSize " + std::to_string(req) + " " + std::to_string(type) + " " + text(size));
  }
  void tickSnapshotEnd(long long req) override { add("tickSnapshotEnd " + std::to_string(req)); }
  void marketDataType(long long req, int type) override {
    add("marketDataType " + std::to_string(req) + " " + std::to_string(type));
  }
  void connectionClosed() override { add("connectionClosed"); }

  // Waits until a line starts with `prefix`; true when one did within the bound.
  bool wait_for(const std::string& prefix, double timeout_s = 10.0) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so a line recorded earlier satisfies the wait at
    // once. On timeout the result is that of a last check.
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return find_locked(prefix) >= 0; });
  }
  // Waits until `count` lines start with `prefix`.
  bool wait_count(const std::string& prefix, int count, double timeout_s = 10.0) {
    std::unique_lock lock(mutex_);
    // More lines than asked for also count, so a test that needs an exact number must check
    // count() as well.
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return count_locked(prefix) >= count; });
  }
  bool has(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return find_locked(prefix) >= 0;
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return count_locked(prefix);
  }
  std::vector<std::string> lines() {
    // Returns a copy, so the caller can walk it while callbacks keep adding lines.
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string dump() {
    std::string out;
    // Takes the lock through lines(), so it must not be called with the mutex held.
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  struct OpenOrderRow {
    Contract contract;
    Order order;
    OrderState state;
  };
  std::vector<OpenOrderRow> open_orders() {
    std::lock_guard lock(mutex_);
    return open_orders_;
  }

 protected:
  // Subclasses add their own lines through this; the caller must not hold the mutex.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }

 private:
  int find_locked(const std::string& prefix) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      // Searching backwards from position 0 can match only at the start of the line. A prefix may
      // end inside a number: "orderStatus 1" also matches order 10, so tests add a space where
      // that matters.
      if (lines_[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  int count_locked(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Guards both the lines and the open-order rows; the helpers ending in _locked expect it to be
  // held already.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<OpenOrderRow> open_orders_;
};

}  // namespace orvik::broker::tws::testing
