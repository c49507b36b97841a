#pragma once
// The callback side of the broker's socket API, shaped like its SDK's EWrapper. The
// reader thread of a connection calls these; the request side calls error() itself when
// a request cannot be sent. Every callback has an empty default.
#include <string>

#include "orvik_trader/broker/tws/messages.h"
#include "orvik_trader/broker/tws/types.h"

namespace orvik::broker::tws {

class EWrapper {
 public:
  virtual ~EWrapper() = default;

  virtual void nextValidId(long long /*orderId*/) {}
  virtual void managedAccounts(const std::string& /*accountsList*/) {}
  // errorTime: the broker's epoch milliseconds (0 when the server version has none, and
  // for errors this layer reports itself).
  virtual void error(long long /*id*/, long long /*errorTime*/, int /*errorCode*/,
                     const std::string& /*errorString*/, const std::string& /*advancedOrderRejectJson*/) {}
  virtual void openOrder(long long /*orderId*/, const Contract&, const Order&, const OrderState&) {}
  virtual void openOrderEnd() {}
  virtual void orderStatus(long long /*orderId*/, const std::string& /*status*/, const OptDecimal& /*filled*/,
                           const OptDecimal& /*remaining*/, const OptDecimal& /*avgFillPrice*/,
                           long long /*permId*/, long long /*parentId*/, const OptDecimal& /*lastFillPrice*/,
                           int /*clientId*/, const std::string& /*whyHeld*/, const OptDecimal& /*mktCapPrice*/) {}
  virtual void execDetails(long long /*reqId*/, const Contract&, const Execution&) {}
  virtual void execDetailsEnd(long long /*reqId*/) {}
  virtual void commissionReport(const CommissionReport&) {}
  virtual void accountSummary(long long /*reqId*/, const std::string& /*account*/, const std::string& /*tag*/,
                              const std::string& /*value*/, const std::string& /*currency*/) {}
  virtual void accountSummaryEnd(long long /*reqId*/) {}
  virtual void position(const std::string& /*account*/, const Contract&, const OptDecimal& /*position*/,
                        const OptDecimal& /*avgCost*/) {}
  virtual void positionEnd() {}
  virtual void historicalData(long long /*reqId*/, const Bar&) {}
  virtual void historicalDataEnd(long long /*reqId*/, const std::string& /*start*/, const std::string& /*end*/) {}
  virtual void tickPrice(long long /*reqId*/, int /*tickType*/, const OptDecimal& /*price*/, const TickAttrib&) {}
  virtual void tickSize(long long /*reqId*/, int /*tickType*/, const OptDecimal& /*size*/) {}
  virtual void tickString(long long /*reqId*/, int /*tickType*/, const std::string& /*value*/) {}
  virtual void tickSnapshotEnd(long long /*reqId*/) {}
  virtual void marketDataType(long long /*reqId*/, int /*marketDataType*/) {}
  // The peer closed the connection or it broke (not called for a local disconnect).
  virtual void connectionClosed() {}
  // Not in the broker's SDK: a server message that did not decode and was dropped, after
  // it was reported through error() as BAD_MESSAGE. messageId is its id off the wire, -1
  // when even that did not read. A read whose rows may be among the lost ones is incomplete.
  virtual void messageDropped(int /*messageId*/, const std::string& /*reason*/) {}
  // Not in the broker's SDK: an open order whose head (up to its perm id) read but whose
  // later fields did not, after it was reported through error() as BAD_MESSAGE; order
  // carries the head only. A wrapper that does not take it sees the message dropped.
  virtual void openOrderReadInPart(long long /*orderId*/, const Contract& /*contract*/, const Order& /*order*/,
                                   const std::string& reason) {
    messageDropped(in::OPEN_ORDER, reason);
  }
};

}  // namespace orvik::broker::tws
