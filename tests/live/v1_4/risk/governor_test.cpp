/*
 * Checks how a stored risk state, a session date and the current equity turn into a trading mode,
 * a risk budget and an entry limit, together with the state to store for the next run. The state
 * carries the day and week equity anchors from which drawdowns are measured, so some tests feed
 * one result into the next call to follow a cooldown or a carried throttle over several days. A
 * table covers the default gates and how they combine; separate tests switch on the tiered weekly
 * gate and the book gate. The last test pins the session and week arithmetic that cooldowns and
 * week keys rest on.
 */
#include <gtest/gtest.h>

#include <functional>

#include "orvik_trader/live/v1_4/risk/governor.h"

namespace orvik::live {
namespace {

using date::June;
using date::year;

Date d(int y, unsigned m, unsigned day) { return Date{year{y}, date::month{m}, date::day{day}}; }
Decimal dec(const char* s) { return decimal_from(s); }

// Minutes are fixed at 55, so the default is 15:55 Eastern and hour 16 gives 16:55, a second run
// later on the same day.
SysTime at_eastern(const Date& day, int hour = 15) {
  return from_eastern(date::local_days{day} + std::chrono::hours(hour) + std::chrono::minutes(55));
}

// A state as the governor left it after assessing `equity` on `day` (both anchors set).
V13RiskState anchored(const Date& day, const char* day_anchor, const char* week_anchor) {
  // The date in last_updated decides whether the day anchor still holds. A row that anchors on
  // 06-02 and assesses on 06-04 gets a new day anchor, so it measures the weekly drawdown alone;
  // anchoring on the session's own day brings the daily gates in.
  V13RiskState s;
  s.day_start_equity = day_anchor;
  s.week_start_equity = week_anchor;
  s.week_peak_equity = week_anchor;
  // The week anchor holds while the session has the same Monday. A day from an earlier week makes
  // the assessment set a new anchor.
  s.week_key = iso_date(monday_for(day));
  s.last_updated = iso_eastern(at_eastern(day, 10));
  return s;
}

// `state` is a function, so each row builds its own copy. A null `rules` keeps the default rules,
// and empty `session_dates` means that the caller knows no session list, which matters for
// starting a cooldown.
struct Case {
  const char* name;
  std::function<V13RiskState()> state;
  Date session;
  const char* equity;
  std::function<void(V13RiskRules&)> rules;
  std::optional<std::vector<Date>> session_dates;
  std::string mode;
  const char* budget;
  std::int64_t entries;
  bool allowed;
  bool exits_only;
  std::vector<std::string> reasons;
  std::string cooldown_after;
};

// A Thursday in the week of Monday 2026-06-01, so 06-02 is an earlier day of the same week.
const Date THU = d(2026, 6, 4);

const std::vector<Case>& cases() {
  // Built on the first call, when THU is already initialised, and then kept, so the returned
  // reference stays valid. The rows show the weekly gates at 3, 4.5, 6 and 8 %. The cooldown
  // started on 06-04 ends on its fifth following session: 5, 8, 9, 10 and 11 June.
  static const std::vector<Case> table = {
      {"empty state is normal", [] { return V13RiskState{}; }, THU, "100000", nullptr, std::nullopt,
       "normal", "0.0075", 4, true, false, {"risk mode normal"}, ""},
      {"weekly 4.5% blocks", [] { return anchored(d(2026, 6, 2), "100000", "100000"); }, THU, "95500", nullptr,
       std::nullopt, "weekly_block", "0", 0, false, false, {"weekly drawdown 4.50% blocks new entries"}, ""},
      {"weekly exactly 3% throttles", [] { return anchored(d(2026, 6, 2), "100000", "100000"); }, THU, "97000",
       nullptr, std::nullopt, "weekly_throttle", "0.00375", 1, true, false,
       {"weekly drawdown 3.00% halves risk and maxes one new entry"}, ""},
      {"weekly 8% de-risks and starts the cooldown", [] { return anchored(d(2026, 6, 2), "100000", "100000"); },
       THU, "92000", nullptr, std::vector<Date>{d(2026, 6, 1), d(2026, 6, 2), d(2026, 6, 3), THU},
       "weekly_derisk", "0", 0, false, true, {"weekly drawdown 8.00% reached de-risk gate"}, "2026-06-11"},
      {"de-risk without session dates stores no cooldown",
       [] { return anchored(d(2026, 6, 2), "100000", "100000"); }, THU, "92000", nullptr, std::nullopt,
       "weekly_derisk", "0", 0, false, true, {"weekly drawdown 8.00% reached de-risk gate"}, ""},
      {"cooldown on its last day",
       [] {
         auto s = anchored(d(2026, 6, 10), "100000", "100000");
         // The end date is inclusive: a session on 06-11 itself is still restricted to exits.
         s.cooldown_until = "2026-06-11";
         return s;
       },
       d(2026, 6, 11), "100000", nullptr, std::nullopt, "cooldown", "0", 0, false, true,
       {"risk cooldown active until 2026-06-11"}, "2026-06-11"},
      {"past cooldown has no effect",
       [] {
         auto s = anchored(d(2026, 6, 11), "100000", "100000");
         // One day past the end the cooldown has no effect, but its date stays in the state; just
         // an unreadable one is cleared.
         s.cooldown_until = "2026-06-11";
         return s;
       },
       d(2026, 6, 12), "100000", nullptr, std::nullopt, "normal", "0.0075", 4, true, false, {"risk mode normal"},
       "2026-06-11"},
      {"unparsable cooldown is cleared",
       [] {
         auto s = anchored(THU, "100000", "100000");
         // Text that is not a date counts as no cooldown and is replaced by an empty string, so it
         // does not come back on the next run.
         s.cooldown_until = "soon";
         return s;
       },
       THU, "100000", nullptr, std::nullopt, "normal", "0.0075", 4, true, false, {"risk mode normal"}, ""},
      {"same-day fall of 2.5% blocks", [] { return anchored(THU, "100000", "100000"); }, THU, "97500", nullptr,
       std::nullopt, "daily_block", "0", 0, false, false,
       {"daily drawdown 2.50% blocks new entries"}, ""},
      {"graduated daily gate throttles", [] { return anchored(THU, "100000", "100000"); }, THU, "98000",
       [](V13RiskRules& r) { r.daily_dd_graduated = true; }, std::nullopt, "daily_throttle", "0.00375", 1, true,
       false, {"daily drawdown 2.00% halves risk and maxes one new entry"}, ""},
      {"daily 4% is exits only", [] { return anchored(THU, "100000", "100000"); }, THU, "96000", nullptr,
       std::nullopt, "daily_exit_only", "0", 0, false, true, {"daily drawdown 4.00% reached exit-only gate"}, ""},
      {"cooldown and a daily fall", [] {
         auto s = anchored(THU, "100000", "100000");
         // The daily block names the mode, yet exits_only still comes from the cooldown, and both
         // reasons are listed. The restrictions add up instead of the higher mode replacing the
         // lower.
         s.cooldown_until = "2026-06-10";
         return s;
       },
       THU, "97500", nullptr, std::nullopt, "daily_block", "0", 0, false, true,
       {"risk cooldown active until 2026-06-10", "daily drawdown 2.50% blocks new entries"}, "2026-06-10"},
      {"cooldown hides a 6% weekly drawdown", [] {
         auto s = anchored(d(2026, 6, 2), "100000", "100000");
         // A running cooldown keeps the 6 % hard pause out of both mode and reasons. The 8 %
         // de-risk gate does still show through, as the fifth-session test below relies on.
         s.cooldown_until = "2026-06-10";
         return s;
       },
       THU, "94000", nullptr, std::nullopt, "cooldown", "0", 0, false, true,
       {"risk cooldown active until 2026-06-10"}, "2026-06-10"},
      {"weekly 6% over a daily block is a hard pause", [] { return anchored(THU, "97000", "100000"); }, THU,
       "94000", nullptr, std::nullopt, "weekly_hard_pause", "0", 0, false, false,
       {"daily drawdown 3.09% blocks new entries and throttles next day",
        "weekly drawdown 6.00% reached hard pause gate"},
       ""},
      {"zero equity and anchors never divide", [] { return V13RiskState{}; }, THU, "0", nullptr, std::nullopt,
       "normal", "0.0075", 4, true, false, {"risk mode normal"}, ""},
      {"unparsable anchors reset to the equity",
       [] {
         // Neither words nor NaN can serve as an anchor. Each unreadable one is replaced by the
         // current 50 000, so the drawdown is zero and no gate is reached.
         auto s = anchored(THU, "lots", "NaN");
         s.week_peak_equity = "?";
         return s;
       },
       THU, "50000", nullptr, std::nullopt, "normal", "0.0075", 4, true, false, {"risk mode normal"}, ""},
  };
  return table;
}

TEST(V14Governor, GateTable) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    V13Config config;
    if (c.rules) c.rules(config.risk_rules);
    // The clock is set to the same date as the session, so the stored day matches the day
    // assessed.
    auto [a, s] = assess_risk_state(c.state(), c.session, dec(c.equity), config, at_eastern(c.session),
                                    c.session_dates);
    EXPECT_EQ(a.mode, c.mode);
    EXPECT_EQ(a.final_tier, c.mode);
    // Compared as a decimal and not as text, so trailing zeros do not matter; the streamed value
    // helps to read a failure.
    EXPECT_EQ(a.risk_budget_pct, dec(c.budget)) << a.risk_budget_pct.to_string();
    EXPECT_EQ(a.max_new_entries, c.entries);
    EXPECT_EQ(a.allow_new_entries, c.allowed);
    EXPECT_EQ(a.exits_only, c.exits_only);
    EXPECT_EQ(a.reasons, c.reasons);
    EXPECT_EQ(s.cooldown_until, c.cooldown_after);
    EXPECT_EQ(s.current_risk_mode, c.mode);
  }
}

// With no stored anchors the current equity becomes all three of them, written with two decimals,
// so the first drawdown is zero. The week key is the Monday of the session's week.
TEST(V14Governor, FirstAssessmentSetsAnchorsInCents) {
  V13Config config;
  auto [a, s] = assess_risk_state({}, THU, dec("100000"), config, at_eastern(THU));
  EXPECT_EQ(s.day_start_equity, "100000.00");
  EXPECT_EQ(s.week_start_equity, "100000.00");
  EXPECT_EQ(s.week_peak_equity, "100000.00");
  EXPECT_EQ(s.week_key, "2026-06-01");
  EXPECT_EQ(s.last_updated.substr(0, 10), "2026-06-04");
  EXPECT_EQ(a.daily_drawdown, Decimal(0));
}

TEST(V14Governor, CooldownLastsThroughTheFifthSession) {
  V13Config config;
  // The list ends on the day of the fall, so the five sessions of the cooldown lie beyond it and
  // have to be counted without its help.
  std::vector<Date> sessions{d(2026, 6, 1), d(2026, 6, 2), d(2026, 6, 3), THU};
  auto state = anchored(d(2026, 6, 2), "100000", "100000");
  auto first = assess_risk_state(state, THU, dec("92000"), config, at_eastern(THU), sessions);
  ASSERT_EQ(first.state.cooldown_until, "2026-06-11");
  // A deeper fall the next day does not extend a running cooldown.
  auto next = assess_risk_state(first.state, d(2026, 6, 5), dec("91000"), config, at_eastern(d(2026, 6, 5)),
                                sessions);
  // At 9 % the de-risk gate is reached again, but the end date stays; otherwise a falling account
  // would push its own cooldown forward every day.
  EXPECT_EQ(next.assessment.mode, "weekly_derisk");
  EXPECT_EQ(next.state.cooldown_until, "2026-06-11");
  // Next week: new anchors, but the cooldown still runs on 06-11 and ends on 06-12.
  auto on_last = assess_risk_state(next.state, d(2026, 6, 11), dec("91000"), config,
                                   at_eastern(d(2026, 6, 11)));
  // In the new week the 91 000 becomes the anchor, so the drawdown is zero and the cooldown alone
  // holds entries back.
  EXPECT_EQ(on_last.assessment.mode, "cooldown");
  auto after = assess_risk_state(on_last.state, d(2026, 6, 12), dec("91000"), config,
                                 at_eastern(d(2026, 6, 12)));
  EXPECT_EQ(after.assessment.mode, "normal");
}

// A fall of 3.2 % stores half of the 0.75 % budget for the next date. The weekly drawdown is 3.2 %
// as well, but the daily gate names the mode.
TEST(V14Governor, NextDayThrottleIsConsumedByTheNextDatesFirstRun) {
  V13Config config;
  auto state = anchored(THU, "100000", "100000");
  auto loss = assess_risk_state(state, THU, dec("96800"), config, at_eastern(THU));
  EXPECT_EQ(loss.assessment.mode, "daily_throttle_next_day");
  EXPECT_EQ(loss.state.next_day_risk_budget_pct, "0.00375");

  const Date fri = d(2026, 6, 5);
  // A fresh week anchor so that Friday's own weekly drawdown does not gate.
  auto carried_in = loss.state;
  // Just the start anchor moves; the week peak stays at 100 000 and brings no gate on Friday.
  carried_in.week_start_equity = "96800";
  auto next = assess_risk_state(carried_in, fri, dec("96800"), config, at_eastern(fri));
  // The carried throttle cuts the budget and the entries without changing the mode, so a caller
  // that looks at the mode alone would miss it.
  EXPECT_EQ(next.assessment.mode, "normal");
  EXPECT_EQ(next.assessment.risk_budget_pct, dec("0.00375"));
  EXPECT_EQ(next.assessment.max_new_entries, 1);
  EXPECT_EQ(next.assessment.reasons,
            std::vector<std::string>{"next-day throttle carried from prior daily loss breaker"});
  // The stored budget is cleared once used. The second run on Friday therefore gets the full
  // 0.0075 again.
  EXPECT_EQ(next.state.next_day_risk_budget_pct, "");
  auto again = assess_risk_state(next.state, fri, dec("96800"), config, at_eastern(fri, 16));
  EXPECT_EQ(again.assessment.risk_budget_pct, dec("0.0075"));
}

// The tier falls only when the drawdown has eased enough. From tier 3, a drawdown of 6.5 % stays,
// 5.5 % drops to tier 2 and 1 % drops straight to 0.
TEST(V14Governor, TieredWeeklyGateHysteresis) {
  V13Config config;
  config.risk_rules.weekly_gate_redesign_enabled = true;
  struct Row {
    const char* equity;
    std::int64_t tier;
    std::string mode;
  };
  // Prior tier 3 carried into a new week; the week anchor is set by this assessment, so
  // the gate drawdown comes from the episode anchor of 100000.
  for (const Row& r : {Row{"93500", 3, "weekly_rd_block"}, Row{"94500", 2, "weekly_rd_quarter"},
                       Row{"99000", 0, "normal"}}) {
    SCOPED_TRACE(r.equity);
    // 2026-05-29 is the Friday before, so the week anchor is renewed and its own drawdown is zero.
    auto state = anchored(d(2026, 5, 29), "100000", "100000");
    state.weekly_gate_tier = "3";
    state.risk_episode_anchor = "100000";
    auto [a, s] = assess_risk_state(state, THU, dec(r.equity), config, at_eastern(THU));
    EXPECT_EQ(a.weekly_gate_tier_before, 3);
    EXPECT_EQ(a.weekly_gate_tier_after, r.tier);
    EXPECT_EQ(a.mode, r.mode);
    EXPECT_EQ(s.weekly_gate_tier, std::to_string(r.tier));
    // The episode anchor survives only at tier 3 or above; below that it is cleared, so a later
    // fall starts a new episode.
    EXPECT_EQ(s.risk_episode_anchor, r.tier >= 3 ? "100000" : "");
  }
}

// 10 500 lost on 100 000 is 10.5 %, past the 10 % step. No episode is stored yet, so the week
// anchor of 100 000 becomes the episode anchor.
TEST(V14Governor, TierFourTrimsAndNamesItsThreshold) {
  V13Config config;
  config.risk_rules.weekly_gate_redesign_enabled = true;
  auto state = anchored(d(2026, 6, 2), "100000", "100000");
  auto [a, s] = assess_risk_state(state, THU, dec("89500"), config, at_eastern(THU));
  EXPECT_EQ(a.mode, "weekly_rd_trim");
  // An ASSERT, as the optional is dereferenced on the next line.
  ASSERT_TRUE(a.trim_to_gross_leverage);
  EXPECT_EQ(*a.trim_to_gross_leverage, Decimal(1));
  EXPECT_TRUE(a.no_gross_expansion);
  EXPECT_EQ(a.reasons.back(), "weekly DD 10.50% (>= 10%) blocks entries + trims gross to 1.0x");
  EXPECT_EQ(s.risk_episode_anchor, "100000");
}

// The book gate measures the loss against gross exposure, not equity: 4 000 / 50 000 = 8 %, so an
// index of 1 falls to 0.92. The same loss is 4 % of the weekly anchor, which is what makes the
// mode weekly_block.
TEST(V14Governor, BookGateFromPriorClose) {
  V13Config config;
  config.risk_rules.book_dd_enabled = true;
  auto state = anchored(d(2026, 6, 3), "100000", "100000");
  // Date and equity pairs as JSON text; the entry before the session's date supplies the prior
  // close.
  state.recent_equity = R"([["2026-06-03", "100000"]])";
  state.prior_gpv = "50000";
  state.weekly_book_index = "1";
  // Equity 96000 against a prior close of 100000 and a gross of 50000: index 0.92.
  auto [a, s] = assess_risk_state(state, THU, dec("96000"), config, at_eastern(THU));
  EXPECT_EQ(a.book_tier, "book_quarter");
  EXPECT_EQ(a.book_dd, dec("0.08"));
  EXPECT_EQ(a.exposure_basis, "prior_gpv=50000");
  EXPECT_EQ(a.mode, "weekly_block");  // rank 3 beats the book's rank 2
  EXPECT_EQ(s.book_last_session, "2026-06-04");
  EXPECT_EQ(decimal_from(s.weekly_book_index), dec("0.92"));
  // The index from before this session is kept beside the new one.
  EXPECT_EQ(s.book_index_prev, "1");
}

TEST(V14Governor, TradingDayAddCountsNyseSessions) {
  // 2026-07-03 is the observed Independence Day holiday.
  EXPECT_EQ(trading_day_add({}, d(2026, 7, 1), 2), d(2026, 7, 6));
  // Where a session list is given it takes the place of the calendar: 07-06 is not in it, so the
  // second session is 07-07.
  EXPECT_EQ(trading_day_add({d(2026, 7, 2), d(2026, 7, 7)}, d(2026, 7, 1), 2), d(2026, 7, 7));
  // A count of 0 still moves on to the next session instead of returning the start date.
  EXPECT_EQ(trading_day_add({}, d(2026, 7, 1), 0), d(2026, 7, 2));
  // A Sunday belongs to the week that began six days earlier, and a Monday maps to itself.
  EXPECT_EQ(monday_for(d(2026, 6, 7)), d(2026, 6, 1));
  EXPECT_EQ(monday_for(d(2026, 6, 1)), d(2026, 6, 1));
}

}  // namespace
}  // namespace orvik::live
