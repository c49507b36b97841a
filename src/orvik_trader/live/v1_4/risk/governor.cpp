/*
 * Turns the stored risk state and the current equity into the risk budget, the number of new
 * entries and the mode for one run. assess_risk_state first settles the day and week anchors, then
 * passes through cooldown, daily, weekly and book gates and the next-day throttle; the order
 * matters, because later gates build on the budget, entry count and mode left by earlier ones. It
 * returns the verdict with an updated copy of the state. That copy must be handed to the next run,
 * since anchors, cooldown date, gate tier and book index live there.
 */
#include "orvik_trader/live/v1_4/risk/governor.h"

#include <algorithm>
#include <array>

#include "orvik_trader/live/v1_4/state/numbers.h"

namespace orvik::live {

namespace {

Decimal zero() { return Decimal(0); }

// A stored anchor that does not read, or reads as no finite number, counts as 0.
Decimal stored_amount(const std::string& text) {
  Decimal d = decimal_text(text);
  return d.is_finite() ? d : zero();
}

// Unlike stored_amount, keeps a missing value apart from 0, because an absent episode anchor means
// no episode and an absent index means 1.
std::optional<Decimal> stored_optional_amount(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto d = Decimal::parse(text);
  if (!d || !d->is_finite()) return std::nullopt;
  return d;
}

// The loss as a fraction of the anchor: 100000 down to 97000 gives 0.03. Equity above the anchor
// gives 0, as does an anchor not above 0, which could not be divided by.
Decimal drawdown_from(const Decimal& anchor, const Decimal& equity) {
  if (!(anchor > zero())) return zero();
  return std::max(zero(), (anchor - equity) / anchor);
}

// The newest equity mark of another date than today, when above 0.
std::optional<Decimal> prior_close(const std::string& recent_equity, const std::string& today) {
  if (recent_equity.empty()) return std::nullopt;
  json marks;
  try {
    marks = parse_json(recent_equity);
  } catch (...) {
    return std::nullopt;
  }
  if (!marks.is_array()) return std::nullopt;
  std::optional<Decimal> last;
  // Marks are [date, equity] pairs, and the last one not dated today wins, so the array has to be
  // in date order. If that last mark is unusable the result is none; an earlier good mark is not
  // used instead.
  for (const auto& m : marks) {
    if (!m.is_array() || m.size() != 2) continue;
    if (value_text(m[0]) == today) continue;
    last = decimal_text(m[1]);
  }
  if (last && last->is_finite() && *last > zero()) return last;
  return std::nullopt;
}

std::string first10(const std::string& s) { return s.substr(0, std::min<std::size_t>(10, s.size())); }

std::int64_t whole_or_zero(const std::string& text) {
  auto v = as_int(json(text));
  return v ? *v : 0;
}

}  // namespace

// ISO weekdays run from Monday 1 to Sunday 7, so a Thursday goes back 3 days and a Sunday 6.
Date monday_for(const Date& d) {
  date::sys_days day{d};
  date::weekday wd{day};
  return Date{day - date::days{wd.iso_encoding() - 1}};
}

// The count-th session after `start`, which itself does not count: from a Friday, 2 gives Tuesday
// in a normal week. The list must be ascending, as the result is picked by position. If it is too
// short, the calendar is walked day by day, with a count below 1 taken as 1.
Date trading_day_add(const std::vector<Date>& session_dates, const Date& start, long count) {
  std::vector<Date> after;
  for (const auto& d : session_dates)
    if (d > start) after.push_back(d);
  if (count >= 1 && after.size() >= static_cast<std::size_t>(count)) return after[count - 1];
  try {
    long wanted = std::max(1L, count);
    long found = 0;
    date::sys_days day{start};
    while (found < wanted) {
      day += date::days{1};
      if (is_trading_day(Date{day})) ++found;
    }
    return Date{day};
  } catch (...) {
    // Without a working calendar, two extra days allow for a weekend: Friday plus 1 session lands
    // on Monday.
    return Date{date::sys_days{start} + date::days{count + 2}};
  }
}

RiskAssessmentResult assess_risk_state(const V13RiskState& state, const Date& session_date,
                                       const Decimal& equity, const V13Config& config, SysTime now,
                                       const std::optional<std::vector<Date>>& session_dates,
                                       const std::optional<Decimal>& /*gross_position_value*/) {
  const V13RiskRules& rules = config.risk_rules;
  const std::string today = iso_date(session_date);
  const std::string week_key = iso_date(monday_for(session_date));
  const bool new_week = state.week_key != week_key;
  // Compared with the Eastern date that last_updated received from `now`, so `now` and
  // session_date have to fall on the same date or each run would restart the day anchor.
  const bool new_day = first10(state.last_updated) != today;

  Decimal day_anchor = stored_amount(state.day_start_equity);
  Decimal week_anchor = stored_amount(state.week_start_equity);
  Decimal week_peak = stored_amount(state.week_peak_equity);

  std::optional<Decimal> prior;
  if (rules.daily_dd_prev_close_anchor || rules.weekly_dd_prev_close_anchor || rules.book_dd_enabled)
    prior = prior_close(state.recent_equity, today);

  // The anchor holds for the rest of the day once set. With the previous close at 100000 and a
  // first reading of 98000, the close as anchor shows a 2 % loss at once; equity as anchor shows
  // 0.
  if (new_day || !(day_anchor > zero()))
    day_anchor = (rules.daily_dd_prev_close_anchor && prior) ? *prior : equity;
  if (new_week || !(week_anchor > zero())) {
    if (rules.weekly_dd_prev_close_anchor && prior) {
      week_anchor = *prior;
      week_peak = std::max(*prior, equity);
    } else {
      week_anchor = equity;
      week_peak = equity;
    }
  }
  // The peak is carried in the state; both drawdowns below are measured from the anchors.
  week_peak = std::max(week_peak, equity);

  const Decimal daily = drawdown_from(day_anchor, equity);
  const Decimal weekly = drawdown_from(week_anchor, equity);

  std::string mode = "normal";
  Decimal budget = rules.base_risk_budget_pct;
  std::int64_t entries = config.limits.max_new_entries_per_day;
  bool allowed = true;
  bool exits_only = false;
  std::vector<std::string> reasons;
  // Leaves exits_only alone, because some refusals stop new entries without demanding exits only.
  auto refuse = [&](std::string m) {
    mode = std::move(m);
    budget = zero();
    entries = 0;
    allowed = false;
  };

  // Cooldown.
  std::string cooldown = state.cooldown_until;
  bool cooldown_running = false;
  if (!cooldown.empty()) {
    auto until = parse_iso_date(cooldown);
    // An unreadable date is dropped and so not stored again. The date itself still belongs to the
    // cooldown.
    if (!until) {
      cooldown.clear();
    } else if (session_date <= *until) {
      cooldown_running = true;
      refuse("cooldown");
      exits_only = true;
      reasons.push_back("risk cooldown active until " + cooldown);
    }
  }

  // Daily gates; each overwrites the mode but never clears what the cooldown set.
  const std::string daily_pct = percent_text(daily, 2);
  if (daily >= rules.daily_exit_only_drawdown_pct) {
    refuse("daily_exit_only");
    exits_only = true;
    reasons.push_back("daily drawdown " + daily_pct + " reached exit-only gate");
  } else if (daily >= rules.daily_next_day_throttle_drawdown_pct) {
    refuse("daily_throttle_next_day");
    reasons.push_back("daily drawdown " + daily_pct + " blocks new entries and throttles next day");
  } else if (daily >= rules.daily_block_drawdown_pct) {
    if (rules.daily_dd_graduated) {
      mode = "daily_throttle";
      budget = rules.throttle_risk_budget_pct;
      entries = std::min<std::int64_t>(entries, 1);
      // The throttle budget has just replaced the cooldown's 0, so it must be zeroed again.
      if (cooldown_running) {
        budget = zero();
        entries = 0;
      }
      reasons.push_back("daily drawdown " + daily_pct + " halves risk and maxes one new entry");
    } else {
      refuse("daily_block");
      reasons.push_back("daily drawdown " + daily_pct + " blocks new entries");
    }
  }

  Decimal gate_dd = weekly;
  Decimal episode_dd = zero();
  std::optional<Decimal> episode_anchor;
  std::int64_t tier_before = 0;
  std::int64_t tier = 0;
  bool no_gross_expansion = false;
  std::optional<Decimal> trim_to;

  if (!rules.weekly_gate_redesign_enabled) {
    const std::string weekly_pct = percent_text(weekly, 2);
    // The freeze date is set only while no cooldown runs; otherwise each run during the freeze
    // would push its end further out. The date takes effect through the stored state, while this
    // run is already refused here.
    if (weekly >= rules.weekly_derisk_drawdown_pct) {
      refuse("weekly_derisk");
      exits_only = true;
      reasons.push_back("weekly drawdown " + weekly_pct + " reached de-risk gate");
      if (session_dates && !session_dates->empty() && !cooldown_running)
        cooldown = iso_date(trading_day_add(*session_dates, session_date, rules.derisk_freeze_trading_days));
    } else if (weekly >= rules.weekly_hard_pause_drawdown_pct) {
      if (mode != "cooldown" && mode != "weekly_derisk" && mode != "daily_exit_only") {
        refuse("weekly_hard_pause");
        reasons.push_back("weekly drawdown " + weekly_pct + " reached hard pause gate");
      }
    } else if (weekly >= rules.weekly_block_drawdown_pct) {
      // An earlier refusal keeps its own mode and reason.
      if (allowed) {
        refuse("weekly_block");
        reasons.push_back("weekly drawdown " + weekly_pct + " blocks new entries");
      }
    } else if (weekly >= rules.weekly_throttle_drawdown_pct) {
      if (allowed) {
        mode = "weekly_throttle";
        budget = rules.throttle_risk_budget_pct;
        entries = std::min<std::int64_t>(entries, 1);
        reasons.push_back("weekly drawdown " + weekly_pct + " halves risk and maxes one new entry");
      }
    }
  } else {
    tier_before = whole_or_zero(state.weekly_gate_tier);
    std::int64_t prior_tier = tier_before;
    // The anchor outlives the week, so a Monday reset cannot hide a loss still open. With an
    // episode anchor of 100000, a new week anchor of 92000 and equity of 91000, the weekly loss is
    // about 1.1 % but the gate sees 9 %.
    episode_anchor = stored_optional_amount(state.risk_episode_anchor);
    if (episode_anchor && *episode_anchor > zero()) {
      episode_dd = drawdown_from(*episode_anchor, equity);
      gate_dd = std::max(gate_dd, episode_dd);
    }
    // A new week forgets tiers 1 and 2; tiers 3 and 4 have to be left through their leave levels.
    if (new_week && prior_tier < 3) prior_tier = 0;
    prior_tier = std::clamp<std::int64_t>(prior_tier, 0, 4);
    const std::array<Decimal, 5> enter{zero(), rules.rd_half_enter_pct, rules.rd_quarter_enter_pct,
                                       rules.rd_block_enter_pct, rules.rd_trim_enter_pct};
    const std::array<Decimal, 5> leave{zero(), rules.rd_half_leave_pct, rules.rd_quarter_leave_pct,
                                       rules.rd_block_leave_pct, rules.rd_trim_leave_pct};
    std::int64_t raw = 0;
    for (std::int64_t n = 1; n <= 4; ++n)
      if (gate_dd >= enter[n]) raw = n;
    // Entering and leaving use separate levels, so a loss hovering near one does not flip the
    // tier. If tier 3 were entered at 6 % and left at 4 %, a loss of 5 % would keep it and 3.5 %
    // would step down to 2, where tier 2's own leave level is tested. The maximum with `raw` lets
    // a worse loss raise the tier at once.
    tier = prior_tier;
    while (tier > 0 && gate_dd < leave[tier]) --tier;
    tier = std::max(tier, raw);

    // The anchor is fixed on reaching tier 3 and kept while the tier stays at 3 or above; dropping
    // lower ends the episode.
    if (tier >= 3) {
      if (!(episode_anchor && *episode_anchor > zero())) {
        if (week_anchor > zero()) episode_anchor = week_anchor;
        else if (prior) episode_anchor = *prior;
        else episode_anchor = equity;
      }
    } else {
      episode_anchor.reset();
    }

    const std::string gate_pct = percent_text(gate_dd, 2);
    std::string tier_mode = "normal";
    if (tier == 4) {
      tier_mode = "weekly_rd_trim";
      budget = zero();
      entries = 0;
      allowed = false;
      no_gross_expansion = true;
      trim_to = rules.rd_trim_target_leverage;
      reasons.push_back("weekly DD " + gate_pct + " (>= " + percent_text(rules.rd_trim_enter_pct, 0) +
                        ") blocks entries + trims gross to " + rules.rd_trim_target_leverage.to_string() + "x");
    } else if (tier == 3) {
      tier_mode = "weekly_rd_block";
      budget = zero();
      entries = 0;
      allowed = false;
      reasons.push_back("weekly DD " + gate_pct + " (>= " + percent_text(rules.rd_block_enter_pct, 0) +
                        ") blocks new entries");
    } else if (tier == 2) {
      tier_mode = "weekly_rd_quarter";
      // Taking the minimum keeps a tighter budget from the daily gate or the cooldown: a base of 1
      // % allows 0.25 % here, but a budget of 0 stays 0.
      budget = std::min(budget, rules.base_risk_budget_pct * decimal_from("0.25"));
      entries = std::min<std::int64_t>(entries, 1);
      no_gross_expansion = true;
      reasons.push_back("weekly DD " + gate_pct + " quarters risk, maxes one entry, freezes gross");
    } else if (tier == 1) {
      tier_mode = "weekly_rd_half";
      budget = std::min(budget, rules.throttle_risk_budget_pct);
      entries = std::min<std::int64_t>(entries, 2);
      reasons.push_back("weekly DD " + gate_pct + " halves risk and maxes two new entries");
    }
    // Only the mode's name depends on rank; the tier's limits above apply even when the earlier
    // mode stays.
    if (risk_mode_rank(tier_mode) > risk_mode_rank(mode)) mode = tier_mode;
  }

  const std::string nlv_tier = mode;

  // Book-drawdown gate: the index is carried in every run, the gate acts only when on.
  auto stored_index = [](const std::string& text) {
    auto v = stored_optional_amount(text);
    return v ? *v : Decimal(1);
  };
  // A second run on the same date starts again from the index before today, or the day's return
  // would be compounded twice. From 0.98, a 1 % loss gives 0.9702 on each run; starting from
  // 0.9702 would give about 0.9605.
  Decimal base_index = new_week ? Decimal(1)
                       : state.book_last_session == today ? stored_index(state.book_index_prev)
                                                          : stored_index(state.weekly_book_index);
  Decimal prior_gpv = stored_amount(state.prior_gpv);
  Decimal index = base_index;
  Decimal book_dd = zero();
  std::string book_tier = "normal";
  std::string exposure_basis;
  if (rules.book_dd_enabled) {
    if (prior && *prior > zero() && prior_gpv > zero()) {
      // The change in equity is measured against the prior exposure, not against equity: a loss of
      // 2000 on 50000 invested takes an index of 1 to 0.96, a book drawdown of 4 %. Without a
      // prior close or exposure the index is carried unchanged.
      index = base_index * (Decimal(1) + (equity - *prior) / prior_gpv);
      exposure_basis = "prior_gpv=" + prior_gpv.to_string();
    }
    book_dd = std::max(zero(), Decimal(1) - index);
    if (exposure_basis.empty()) exposure_basis = "carried_index=" + index.to_string();
    const std::string book_pct = percent_text(book_dd, 2);
    if (book_dd >= rules.book_dd_block_pct) {
      book_tier = "book_block";
      budget = std::min(budget, zero());
      entries = 0;
      allowed = false;
      reasons.push_back("book DD " + book_pct + " (>= " + percent_text(rules.book_dd_block_pct, 1) +
                        ") blocks new entries");
    } else if (book_dd >= rules.book_dd_quarter_pct) {
      book_tier = "book_quarter";
      budget = std::min(budget, rules.base_risk_budget_pct * decimal_from("0.25"));
      entries = std::min<std::int64_t>(entries, 1);
      reasons.push_back("book DD " + book_pct + " quarters risk and maxes one new entry");
    } else if (book_dd >= rules.book_dd_half_pct) {
      book_tier = "book_half";
      budget = std::min(budget, rules.throttle_risk_budget_pct);
      entries = std::min<std::int64_t>(entries, 2);
      reasons.push_back("book DD " + book_pct + " halves risk and maxes two new entries");
    }
  }

  // Next-day throttle: armed by a heavy daily loss, consumed by the next date's first run.
  std::string next_day_budget;
  if (daily >= rules.daily_next_day_throttle_drawdown_pct) {
    next_day_budget = rules.throttle_risk_budget_pct.to_string();
  } else if (!state.next_day_risk_budget_pct.empty() && new_day && allowed) {
    // A stored budget that reads as no finite number counts as 0, so bad text cannot lift the
    // throttle.
    Decimal carried = decimal_text(state.next_day_risk_budget_pct);
    if (!carried.is_finite()) carried = zero();
    budget = std::min(budget, carried);
    entries = std::min<std::int64_t>(entries, 1);
    reasons.push_back("next-day throttle carried from prior daily loss breaker");
  }

  // On equal rank the mode from the account gates wins over the book tier.
  const std::string final_mode = risk_mode_rank(book_tier) > risk_mode_rank(nlv_tier) ? book_tier : nlv_tier;
  if (reasons.empty()) reasons.push_back("risk mode normal");

  RiskAssessmentResult out;
  V13RiskAssessment& a = out.assessment;
  a.mode = final_mode;
  a.risk_budget_pct = budget;
  a.max_new_entries = entries;
  a.allow_new_entries = allowed;
  a.exits_only = exits_only;
  // With the redesigned gate this includes the episode loss; friday_weekly_dd keeps the plain
  // weekly figure.
  a.weekly_drawdown = rules.weekly_gate_redesign_enabled ? gate_dd : weekly;
  a.daily_drawdown = daily;
  a.reasons = reasons;
  a.nlv_tier = nlv_tier;
  a.book_dd = book_dd;
  a.book_tier = book_tier;
  a.final_tier = final_mode;
  a.exposure_basis = exposure_basis;
  a.no_gross_expansion = no_gross_expansion;
  a.trim_to_gross_leverage = trim_to;
  a.friday_weekly_dd = weekly;
  a.episode_anchor_nlv = episode_anchor ? *episode_anchor : zero();
  a.episode_dd = episode_dd;
  a.weekly_gate_tier_before = tier_before;
  a.weekly_gate_tier_after = rules.weekly_gate_redesign_enabled ? tier : tier_before;

  V13RiskState& s = out.state;
  // Copying first carries over what is not set below, such as recent_equity and prior_gpv.
  s = state;
  s.day_start_equity = cents_half_up_text(day_anchor);
  s.week_start_equity = cents_half_up_text(week_anchor);
  s.week_peak_equity = cents_half_up_text(week_peak);
  s.current_risk_mode = final_mode;
  s.cooldown_until = cooldown;
  s.next_day_risk_budget_pct = next_day_budget;
  s.week_key = week_key;
  s.last_updated = iso_eastern(now, true);
  s.weekly_book_index = index.to_string();
  // Stored beside the new index so that a later run today can start from the same base.
  s.book_index_prev = base_index.to_string();
  if (rules.book_dd_enabled) s.book_last_session = today;
  // With the redesigned gate off, the stored tier and episode anchor pass through untouched.
  if (rules.weekly_gate_redesign_enabled) {
    s.weekly_gate_tier = std::to_string(tier);
    s.risk_episode_anchor = episode_anchor ? episode_anchor->to_string() : "";
  }
  return out;
}

}  // namespace orvik::live
