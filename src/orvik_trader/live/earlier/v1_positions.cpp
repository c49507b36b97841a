/*
 * Keeps the managed-position book on disk and works out how many shares a new entry may have. Open
 * rows load into a map by normalized symbol, and the same map is written back whole. The exposure
 * sums read that map, sizing draws on the sums, and the entry decision runs its gates around the
 * sizing. An approved BUY becomes a planned position, which can then take the broker's quantity
 * and cost. Prices stay decimal text in the book and are parsed only for arithmetic.
 */
#include "orvik_trader/live/earlier/v1_positions.h"

#include <algorithm>
#include <array>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/v1_4_base/entry_zone.h"
#include "orvik_trader/live/v1_4_base/file_reading.h"
#include "orvik_trader/symbols.h"

namespace orvik::live::earlier {

namespace {

// The order matters: load_state demands the first REQUIRED_FIELDS names, symbol through
// zone_center, and merely permits the rest. A new mandatory key goes before "status" and raises
// that count.
constexpr std::array<std::string_view, 11> FIELDS = {"symbol",    "quantity", "entry_date", "entry_price",
                                                     "zone_id",   "zone_low", "zone_high",  "zone_center",
                                                     "status",    "notes",    "structural_stop"};
constexpr std::size_t REQUIRED_FIELDS = 8;

// Lets a price be stored as a number or as text: 12.5 and "12.5" both load as the text 12.5.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::int64_t quantity_of(const json& value, const fs::path& path) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The cast drops any fraction, so 10.0 equals its round trip and gives 10, while 10.5 becomes
    // 10, differs and falls through to the throw.
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
  }
  throw ValueError("V1 state file " + path.string() + ": quantity is not a whole number: " + value.dump());
}

Decimal whole(std::int64_t n) { return Decimal(static_cast<long long>(n)); }

}  // namespace

PositionBook load_state(const fs::path& path) {
  const std::optional<std::string> text = read_text_if_present(path);
  if (!text) return {};
  json rows;
  try {
    rows = parse_json(*text);
  } catch (const Error& e) {
    throw ValueError("V1 state file " + path.string() + " is not valid JSON: " + e.what());
  }
  if (!rows.is_array()) throw ValueError("V1 state file " + path.string() + " is not a JSON array");
  PositionBook out;
  for (const json& row : rows) {
    if (!row.is_object()) throw ValueError("V1 state file " + path.string() + " holds a row that is no object");
    const auto status = row.find("status");
    // This test comes before the key checks, so a row that is not open cannot fail the load
    // through its keys. Such rows are also dropped, so a book saved from this result no longer
    // holds them.
    if (status == row.end() || !status->is_string() || status->get<std::string>() != "open") continue;
    for (const auto& item : row.items()) {
      if (std::find(FIELDS.begin(), FIELDS.end(), item.key()) == FIELDS.end())
        throw ValueError("V1 state file " + path.string() + ": unexpected key '" + item.key() + "'");
    }
    for (std::size_t i = 0; i < REQUIRED_FIELDS; ++i) {
      if (!row.contains(std::string(FIELDS[i])))
        throw ValueError("V1 state file " + path.string() + ": a row lacks '" + std::string(FIELDS[i]) + "'");
    }
    ManagedPosition p;
    p.symbol = text_of(row["symbol"]);
    p.quantity = quantity_of(row["quantity"], path);
    p.entry_date = text_of(row["entry_date"]);
    p.entry_price = text_of(row["entry_price"]);
    p.zone_id = text_of(row["zone_id"]);
    p.zone_low = text_of(row["zone_low"]);
    p.zone_high = text_of(row["zone_high"]);
    p.zone_center = text_of(row["zone_center"]);
    p.status = "open";
    if (row.contains("notes")) p.notes = text_of(row["notes"]);
    if (row.contains("structural_stop")) p.structural_stop = text_of(row["structural_stop"]);
    // The key is normalized but the record keeps the file's spelling. Of two open rows with the
    // same normalized symbol, the later one replaces the earlier.
    out[normalize_symbol(p.symbol)] = std::move(p);
  }
  return out;
}

void save_state(const fs::path& path, const PositionBook& positions) {
  std::vector<const ManagedPosition*> sorted;
  for (const auto& [key, p] : positions) sorted.push_back(&p);
  // The map runs in key order, but a record's own symbol may be spelled differently from its key,
  // so the rows are sorted by what is actually written.
  std::sort(sorted.begin(), sorted.end(),
            [](const ManagedPosition* a, const ManagedPosition* b) { return a->symbol < b->symbol; });
  json rows = json::array();
  for (const ManagedPosition* p : sorted) {
    rows.push_back(json{{"symbol", p->symbol},
                        {"quantity", p->quantity},
                        {"entry_date", p->entry_date},
                        {"entry_price", p->entry_price},
                        {"zone_id", p->zone_id},
                        {"zone_low", p->zone_low},
                        {"zone_high", p->zone_high},
                        {"zone_center", p->zone_center},
                        {"status", p->status},
                        {"notes", p->notes},
                        {"structural_stop", p->structural_stop}});
  }
  fs::create_directories(path.parent_path());
  write_file_atomic(path, dump_json(rows, JsonStyle{2, true, false}));
}

Decimal gross_exposure(const PositionBook& positions) {
  Decimal total(0);
  // money() is applied once to the finished sum, not to each position.
  for (const auto& [symbol, p] : positions) total += decimal_from(p.entry_price) * whole(p.quantity);
  return money(total);
}

// Holdings outside the book count against the same ceiling: 2000 unmanaged and 3000 in the book
// give 5000.
Decimal effective_gross_exposure(const V1Config& config, const PositionBook& positions) {
  return money(config.limits.unmanaged_gross_exposure + gross_exposure(positions));
}

// What the book has gained over its starting exposure is taken as money about to be spent. With a
// start of 5000, a book of 8000 gives 3000; a book of 4000 gives 0, so a shrunken book never adds
// cash.
Decimal planned_new_entry_notional(const V1Config& config, const PositionBook& positions) {
  const Decimal planned = gross_exposure(positions) - config.limits.starting_managed_gross_exposure;
  return planned > Decimal(0) ? planned : Decimal(0);
}

// Each limit is turned into whole shares and the smallest wins. With close 100 and zone low 98 the
// risk is 2 a share: a 500 budget allows 250 shares, a 10000 position cap 100, exposure room of
// 7550 allows 75 and cash of 6000 allows 60, so the size is 60.
std::int64_t size_entry(const DailyCandle& candle, const Decimal& zone_low, const V1Config& config,
                        const PositionBook& open_positions) {
  const Decimal& close = candle.close;
  // The close is a divisor below, and a positive close also makes floor_risk positive, so neither
  // division can meet a zero.
  if (!close.is_finite() || !(close > Decimal(0))) return 0;
  const V1Limits& limits = config.limits;
  auto shares = [](const Decimal& amount, const Decimal& per_share) {
    const Decimal q = (amount / per_share).to_integral(Rounding::Down);
    // Rounding down keeps the order within its limit. A quotient for which to_int64 has no value
    // counts as 0 shares, which blocks the entry instead of enlarging it.
    return q.to_int64().value_or(0);
  };
  // The risk per share is at least half a percent of the close, or a zone low just under the price
  // would give a huge size. At close 100 and zone low 99.90, 0.50 replaces 0.10, so a 500 budget
  // buys 1000 shares, not 5000. A zone low above the close also ends at this floor.
  const Decimal floor_risk = close * decimal_from("0.005");
  const Decimal zone_risk = close - zone_low;
  const Decimal risk_per_share = zone_risk > floor_risk ? zone_risk : floor_risk;
  const std::int64_t risk_size = shares(limits.risk_budget_dollars(), risk_per_share);
  const std::int64_t notional_size = shares(limits.max_position_notional_cap(), close);
  // Room shrinks only through the book passed in, so a caller approving several entries must add
  // each one before sizing the next.
  Decimal remaining = limits.max_gross_exposure() - effective_gross_exposure(config, open_positions);
  if (remaining < Decimal(0)) remaining = Decimal(0);
  const std::int64_t exposure_size = shares(remaining, close);
  // Without a known cash total, the cash size copies the exposure size and so never decides the
  // minimum.
  std::int64_t cash_size = exposure_size;
  if (limits.total_cash_value) {
    // For example, 10000 cash less a 1000 reserve and 3000 already planned leaves 6000 to spend.
    Decimal cash = *limits.total_cash_value - limits.cash_reserve_dollars() -
                   planned_new_entry_notional(config, open_positions);
    if (cash < Decimal(0)) cash = Decimal(0);
    cash_size = shares(cash, close);
  }
  return std::max<std::int64_t>(0, std::min({risk_size, notional_size, exposure_size, cash_size}));
}

// The gates run in order and the first one that fails supplies the reason. Nothing is recorded
// here: the caller has to count the approvals and extend the book between symbols.
SignalDecision build_entry_decision(const std::string& symbol, const DailyCandle& candle, const ZoneTable& snapshot,
                                    const MarketRegimeSnapshot& market_regime, const PositionBook& open_positions,
                                    std::int64_t entries_approved_so_far, const V1Config& config) {
  auto skip = [&](std::string reason) { return SignalDecision(symbol, "SKIP", false, std::move(reason), 0, candle.close); };
  const V1Limits& limits = config.limits;
  if (open_positions.count(normalize_symbol(symbol))) return skip("already have managed position");
  if (!market_regime.allowed_for_entries) return skip("market regime blocks entries");
  if (static_cast<std::int64_t>(open_positions.size()) >= limits.max_open_positions)
    return skip("max open positions reached");
  if (entries_approved_so_far >= limits.max_new_entries_per_day) return skip("max new entries per day reached");
  const std::optional<SelectedZone> zone = select_entry_zone(candle, snapshot, 0.0);
  if (!zone) return skip("no eligible touched zone with 3:55 close above zone high");
  const Decimal zone_low = decimal_from(zone->low);
  const std::int64_t quantity = size_entry(candle, zone_low, config, open_positions);
  // Tested ahead of the minimum notional, which a zero size would also fail, so that the reason
  // names the limits.
  if (quantity <= 0) return skip("position size is zero after risk/exposure limits");
  if (candle.close * whole(quantity) < limits.min_position_notional) return skip("position notional below minimum");
  // Must stay the last gate: the prefix marks a candle that passed everything else, and an earlier
  // test would also put it on candles that were skips anyway.
  if (!candle.data_warning.empty()) return skip(std::string(STALE_ENTRY_PREFIX) + candle.data_warning);
  // The offset is a fraction, not a percentage: close 50 with 0.002 gives a limit of 50.10.
  const Decimal limit = money(candle.close * (Decimal(1) + limits.buy_limit_offset_pct));
  return SignalDecision(symbol, "BUY", true, "eligible zone retest and 3:55 close above zone high", quantity,
                        candle.close, limit, zone->zone_id, zone_low, decimal_from(zone->high),
                        decimal_from(zone->center));
}

ManagedPosition planned_position(const SignalDecision& buy, const DailyCandle& candle, std::string_view notes) {
  auto text = [](const std::optional<Decimal>& v) { return v ? v->to_string() : std::string(); };
  ManagedPosition p;
  p.symbol = buy.symbol;
  p.quantity = buy.quantity;
  p.entry_date = iso_date(candle.session_date);
  // The entry price is the candle's close, not the higher buy limit, so exposure sums use the
  // close until a broker sync replaces it.
  p.entry_price = text(buy.reference_price);
  p.zone_id = buy.zone_id.value_or("");
  p.zone_low = text(buy.zone_low);
  p.zone_high = text(buy.zone_high);
  p.zone_center = text(buy.zone_center);
  p.status = "open";
  p.notes = std::string(notes);
  p.structural_stop = "0";
  return p;
}

// Symbol, entry date, zone and status come from the template, since only quantity and average cost
// are taken from the broker row.
ManagedPosition sync_managed_position_from_ibkr(const ManagedPosition& position, const PositionSnapshot& broker_row) {
  ManagedPosition p = position;
  p.quantity = broker_row.quantity.to_int64().value_or(0);
  p.entry_price = broker_row.average_cost.to_string();
  // Appended to whatever notes are passed in, so syncing an already synced position adds the text
  // again.
  p.notes = position.notes + std::string(SYNC_NOTE);
  p.structural_stop = "0";
  return p;
}

}  // namespace orvik::live::earlier
