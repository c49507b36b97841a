// Decoded messages reach the EWrapper as the broker's SDK delivers them.
#include <gtest/gtest.h>

#include "broker/tws_recorder.h"
#include "orvik_trader/broker/tws/dispatch.h"

namespace orvik::broker::tws {
namespace {

using testing::dec;
using testing::Recorder;

// Sets the date alone, so the close stays empty and the recorder prints it as "-" in the expected
// lines.
Bar dated(const char* date) {
  Bar b;
  b.date = date;
  return b;
}

TEST(TwsDispatch, PriceTicksCarryTheirSizeTick) {
  Recorder rec;
  dispatch(TickPrice{5, tick::BID, dec("10.5"), dec("300"), {}}, rec);
  dispatch(TickPrice{5, tick::DELAYED_ASK, dec("10.6"), dec("200"), {}}, rec);
  // A price without a size yields a tickPrice and no tickSize, so three messages give five lines
  // rather than six.
  dispatch(TickPrice{5, tick::CLOSE, dec("10.4"), std::nullopt, {}}, rec);
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"tickPrice 5 1 10.5", "tickSize 5 0 300", "tickPrice 5 67 10.6",
                                                   "tickSize 5 70 200", "tickPrice 5 9 10.4"}));
}

TEST(TwsDispatch, OlderBarsMessagesCarryTheEndMarker) {
  Recorder rec;
  // At version 176 the bars message also closes the series, so one payload gives both the bar and
  // historicalDataEnd. At 200 the same kind of message gives the bar alone.
  std::string old_layout = encode(HistoricalData{7, "a", "b", {dated("20260302")}, true}, 176);
  dispatch_payload(old_layout, 176, rec);
  std::string new_layout = encode(HistoricalData{8, "", "", {dated("20260302")}, false}, 200);
  dispatch_payload(new_layout, 200, rec);
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"historicalData 7 20260302 -", "historicalDataEnd 7",
                                                   "historicalData 8 20260302 -"}));
}

TEST(TwsDispatch, AThrowingCallbackIsReportedAndTheNextMessageStillArrives) {
  struct Throwing : Recorder {
    void historicalData(long long, const Bar&) override { throw std::runtime_error("bad bar date"); }
  } rec;
  // The exception must not escape dispatch_payload: it comes back through error() with id -1 and
  // code 508, and the text of what() ends the message.
  dispatch_payload(encode(HistoricalData{7, "", "", {dated("2024-01-05")}, false}, 200), 200, rec);
  dispatch_payload(encode(NextValidId{3}, 200), 200, rec);
  auto lines = rec.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("error -1 508 Bad message: message 17 failed in its callback: bad bar date", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "nextValidId 3");
}

}  // namespace
}  // namespace orvik::broker::tws
