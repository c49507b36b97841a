// What the account holds beside the bot's US stock under the same ticker, and shares or
// orders the bot cannot count as its own: another listing of the symbol (a Canadian FLAT in
// CAD, any second contract id), a DoNotManage name's extra shares the investor holds, and an
// open order whose later fields the client cannot read. None of them is ever stopped, sold
// or counted for the bot's position, and none stops the bot protecting the rest.
#include <fstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4/protection/protect_fixture.h"
#include "orvik_trader/broker/helpers.h"
#include "orvik_trader/live/v1_4/book/reconcile.h"
#include "orvik_trader/live/v1_4/protection/safe_sell.h"
#include "orvik_trader/live/v1_4/protection/stop_safety_check.h"
#include "orvik_trader/live/v1_4/sessions/flatten.h"
#include "orvik_trader/live/v1_4/sessions/maintenance_paths.h"

namespace orvik::live::testing {
namespace {

using ::testing::ElementsAre;

class E2EOtherContracts : public ProtectE2E {
 protected:
  void SetUp() override {
    ProtectE2E::SetUp();
    reset_reconcile_held_memory_for_tests();
    reset_safe_sell_memory_for_tests();
    quiet_regular_hours_session();
  }
  // Held at the broker and in the book, stop 41.20 for `stop_qty` shares resting (none
  // when 0), bars closing at 45.00.
  long long hold(const std::string& symbol, std::int64_t qty, std::int64_t stop_qty) {
    sim().set_position("DU111", symbol, qty, "45.00");
    fifteen_minute_bar(symbol, "45.00");
    quote(symbol, "44.95", "45.05");
    const long long id = stop_qty > 0 ? place_bot_stop(symbol, stop_qty) : 0;
    store(managed(symbol, qty, "41.20", id > 0 ? std::to_string(id) : ""));
    return id;
  }
  std::vector<V13StopCheck> stop_check() {
    return run_stop_safety_check_v1_4(config, true, true, &settings, say(), {}, &broker(), clock);
  }
  std::size_t lines_with(const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
};

// FLAT 400 under the bot's 400-share stop, and a second contract under "FLAT" holding 50:
// whatever the row order, and whether it is a Canadian listing or another contract id in US
// dollars, the stop stays the 400-share stop, nothing is cancelled, resized or sold, the
// book keeps 400 and the other contract is named once.
struct SecondListing {
  const char* name;
  const char* currency;
  const char* exchange;
  bool before_stock;  // reported before the US row
};
void PrintTo(const SecondListing& c, std::ostream* os) { *os << c.name; }

class E2ESecondListing : public E2EOtherContracts, public ::testing::WithParamInterface<SecondListing> {};

TEST_P(E2ESecondListing, NeverResizesOrReplacesTheUsStocksStop) {
  const auto& c = GetParam();
  const long long stop = hold("FLAT", 400, 400);
  // The traded contract's id is known from a read that showed it alone.
  stop_check();
  sim().set_listing_position("DU111", "FLAT", c.currency, c.exchange, 50, "20.10", 0, c.before_stock);
  const std::size_t placed_before = placed().size();
  for (int check = 0; check < 2; ++check) {
    SCOPED_TRACE(check);
    const auto rows = stop_check();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].action, "OK");
  }
  EXPECT_EQ(cancels_sent(), 0u);
  EXPECT_EQ(placed().size(), placed_before);
  const auto stops = working_stops("FLAT");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order_id, stop);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(400));
  EXPECT_EQ(book().at("FLAT").quantity, 400);
  EXPECT_EQ(book().at("FLAT").stop_order_id, std::to_string(stop));
  EXPECT_FALSE(said("syncing to broker"));
  EXPECT_EQ(lines_with("of another contract under FLAT (stock in " + std::string(c.currency)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, E2ESecondListing,
                         ::testing::Values(SecondListing{"CanadianAfter", "CAD", "TSE", false},
                                           SecondListing{"CanadianBefore", "CAD", "TSE", true},
                                           SecondListing{"OtherUsContractBefore", "USD", "PINK", true},
                                           SecondListing{"OtherUsContractAfter", "USD", "PINK", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the Canadian FLAT 50 held: not the bot's stock. It is not adopted, no stop goes on
// the US contract (where the account holds nothing) and the window's view of the broker's
// holdings leaves it out too.
TEST_F(E2EOtherContracts, OnlyAnotherListingHeldIsNeverAdoptedOrStopped) {
  sim().set_listing_position("DU111", "FLAT", "CAD", "TSE", 50, "20.10");
  fifteen_minute_bar("FLAT", "28.01");
  quote("FLAT", "28.00", "28.02");
  const std::size_t placed_before = placed().size();
  for (int check = 0; check < 2; ++check) stop_check();
  reconcile_positions(config, broker(), true, say(), eastern_date(clock.utc_now()), clock);
  EXPECT_EQ(placed().size(), placed_before);
  EXPECT_FALSE(book().count("FLAT"));
  EXPECT_TRUE(sim().sell_violations().empty());
  EXPECT_EQ(lines_with("of another contract under FLAT (stock in CAD"), 1u);
  EXPECT_EQ(broker::ibkr_position_quantity(broker(), "FLAT"), Decimal(0));
}

// A DoNotManage name the book holds 400 of while the investor holds 100 more: FLATTEN, the
// RTH failsafe's exit, the stop check's emergency close and the margin trim sell the bot's
// 400, confirm the sale by the bot's own shares and leave the investor's 100 alone, with no
// stop of the bot on them.
enum class Seller { Flatten, RthFailsafeExit, EmergencyClose, MarginTrim };
struct ListedNameSale {
  const char* name;
  Seller seller;
};
void PrintTo(const ListedNameSale& c, std::ostream* os) { *os << c.name; }

class E2EListedNameSale : public E2EOtherContracts, public ::testing::WithParamInterface<ListedNameSale> {};

TEST_P(E2EListedNameSale, SellsOnlyTheBotsRecord) {
  const auto& c = GetParam();
  std::filesystem::create_directories(data() / "config");
  std::ofstream(data() / "config" / "DoNotManage.txt") << "flat\n";
  const long long stop = hold("FLAT", 400, 400);
  sim().set_position("DU111", "FLAT", 500, "45.00");
  if (c.seller == Seller::EmergencyClose) {
    // The 15-minute close through the book's stop 41.20, the market just above it.
    fifteen_minute_bar("FLAT", "41.10");
    quote("FLAT", "41.25", "41.30");
    stop_check();
  } else if (c.seller == Seller::MarginTrim) {
    sim().set_account_value("DU111", "NetLiquidation", "100000", "USD");
    sim().set_account_value("DU111", "ExcessLiquidity", "12000", "USD");
    const auto path = _source_price_csv_path(config, "FLAT");
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    out << "timestamp,open,high,low,close,volume\n";
    for (int d = 1; d <= 29; ++d) out << fmt::format("2026-05-{:02d},45.0,46.0,44.0,45.0,100000.0\n", d);
    out.close();
    stop_check();
  } else if (c.seller == Seller::Flatten) {
    FlattenOptions o;
    o.settings = settings;
    o.transmit = true;
    o.say = say();
    o.broker = &broker();
    o.clock = &clock;
    const FlattenResult r = flatten_all_positions_v1_4(config, o);
    EXPECT_TRUE(r.executed);
    EXPECT_THAT(r.sold, ElementsAre("FLAT 400/400"));
  } else {
    execute_rth_failsafe_exit(broker(), config, "FLAT", book().at("FLAT"), 400, &settings, say(), clock);
  }
  SCOPED_TRACE(::testing::PrintToString(lines));
  Decimal sold(0);
  for (const auto& p : placed())
    if (p.order.action == "SELL" && p.order.order_type != "STP") sold = sold + p.order.total_quantity.value_or(Decimal(0));
  EXPECT_EQ(sold, Decimal(400));
  EXPECT_EQ(sim().position("DU111", "FLAT"), 100);
  EXPECT_EQ(sim().order(stop)->status, "Cancelled");
  EXPECT_TRUE(working_stops("FLAT").empty());
  EXPECT_FALSE(book().count("FLAT"));
  EXPECT_TRUE(said("FLAT: on the DoNotManage list \xe2\x80\x94 selling only the bot's own 400 sh; the other 100 sh"));
}

INSTANTIATE_TEST_SUITE_P(Cases, E2EListedNameSale,
                         ::testing::Values(ListedNameSale{"Flatten", Seller::Flatten},
                                           ListedNameSale{"RthFailsafeExit", Seller::RthFailsafeExit},
                                           ListedNameSale{"EmergencyClose", Seller::EmergencyClose},
                                           ListedNameSale{"MarginTrim", Seller::MarginTrim}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program's SELL on MSFT whose open-order message reads only up to its perm id: it
// is still an order of that client, symbol and side, so the listing is complete and AAPL,
// held with no stop, gets its first one. The order itself stays in the listing for MSFT.
TEST_F(E2EOtherContracts, AnOpenOrderReadOnlyInPartLeavesTheListingComplete) {
  hold("AAPL", 100, 0);
  const long long perm = sim().add_api_order(9, 3, "DU111", "MSFT", "SELL", 10, "LMT", "300.00");
  ASSERT_TRUE(sim().set_open_order_tail_unreadable(perm));

  const broker::OpenOrdersSnapshot listing = broker().open_orders_listing();
  EXPECT_TRUE(listing.complete);
  bool msft = false;
  for (const auto& r : listing.rows)
    if (r.symbol == "MSFT" && r.action == "SELL" && r.client_id == 9 && r.order_id == 3 && r.perm_id == perm &&
        r.total_quantity == "10")
      msft = true;
  EXPECT_TRUE(msft);

  stop_check();
  const auto stops = working_stops("AAPL");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].order.total_quantity, Decimal(100));
  EXPECT_EQ(book().at("AAPL").stop_order_id, std::to_string(stops[0].order_id));
  EXPECT_EQ(sim().orders()[0].status, "Submitted");
}

}  // namespace
}  // namespace orvik::live::testing
