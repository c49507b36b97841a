#pragma once
// The first strategy version's 15:55 decision cycle: candles, regime, exits and zone
// entries for one week's watchlist, orders through the gateway, the book reconciled with
// the broker, and the decision table, page and order log of the run. Nothing in the system
// starts it; it works in the week's "05_live_paper_trader_v1" beside the V1.4 engine.
#include <filesystem>
#include <vector>

#include "orvik_trader/live/earlier/cycle_steps.h"
#include "orvik_trader/live/earlier/v1_positions.h"

namespace orvik::live::earlier {

// The V1 page. Every text from outside (symbols, reasons, zone ids, the regime label) is
// escaped. Parent folders created.
void write_html_report(const fs::path& path, const Date& session_date, const MarketRegimeSnapshot& market_regime,
                       const std::vector<SignalDecision>& decisions, bool transmit);

// Fails (after closing the gateway) on a transmission that is not allowed, a broker that
// cannot be reached, missing candles, price or zone files, a broken state file, a refused
// order (after the orders before it were logged and reconciled) or a failed write.
CycleResult run_decision_cycle(const V1Config& config, const CycleOptions& options = {});

}  // namespace orvik::live::earlier
