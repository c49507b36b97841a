#include "orvik_trader/live_acknowledgment.h"

#include <iostream>

#include <openssl/evp.h>

#include "orvik_trader/encoding.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik {

const std::array<AckItem, 9> ACK_ITEMS{{
    {"real_losses",
         "I can lose money - including more than I expect. Orvik Trader trades with real "
         "orders on my own Interactive Brokers account, using margin (up to 1.5x gross "
         "leverage). Losses are real, can exceed simulated historical losses, and in "
         "adverse conditions a position can lose more than the amount I mentally "
         "allocated to it. I can afford the losses this account may take."},
    {"hypothetical",
         "The performance numbers I have seen are simulations, not promises. The "
         "published backtest results (+402% over the simulated period June 2021 to "
         "September 2026) are simulations, not promises. They do not represent actual "
         "trading, do not capture every cost or market condition, and are not a forecast "
         "of my account. Past performance, real or simulated, is not indicative of future "
         "results."},
    {"four_of_five_lose",
         "Most trades lose. That is the design, not a defect. Roughly 4 out of 5 trades "
         "lose a small amount. Returns, if any, depend on a small number of large "
         "winners. I will not judge the system on any individual trade."},
    {"losing_streaks",
         "Losing streaks last for months. I have seen the numbers. In the published "
         "simulation the longest run without a single winning trade was 32 consecutive "
         "trades, and about 14% of all 22-trade windows contained at most one winner. I "
         "accept that months of uninterrupted small losses are within normal operation, "
         "and I understand that switching the system off mid-streak is how the losses are "
         "kept and the recoveries are missed - a decision that is mine alone to make and "
         "mine alone to bear."},
    {"drawdowns",
         "Drawdowns are deep AND long. The strategy uses margin (up to 1.5x gross "
         "leverage) and can lose more than the amount invested in a single position; the "
         "simulated worst fall was about -18% (2021-2026), about -20% if every stop-loss "
         "had filled at the next open, the longest stretch below a prior equity peak "
         "lasted about 18 months, and future falls can be deeper and longer. One "
         "simulated calendar year was negative, and the simulated history ended while "
         "still in a decline."},
    {"no_advice_no_custody",
         "Nobody is managing my money, and nobody is advising me. Orvik Trader is "
         "software I run, on my machine, on my account. Orvik does not hold, access, or "
         "control my funds; is not a broker, dealer, portfolio manager, or investment "
         "adviser; and provides no personalized advice. (The software itself monitors and "
         "manages the positions in my account - that is its function; no human at Orvik "
         "supervises my trading.) The decision to run this software, with real money, is "
         "entirely mine."},
    {"requirements",
         "I am responsible for the operating requirements. Live trading requires "
         "real-time IBKR market data subscriptions (the US Securities Snapshot and "
         "Futures Value Bundle plus the Network A/B/C streaming feeds), a PC that stays "
         "on and awake 04:00-20:00 ET on trading days, TWS running with API access, and a "
         "margin account meeting the published minimum. If these are not met the software "
         "will block entries or fail to manage positions as designed, and outcomes from "
         "my failure to meet them are mine."},
    {"software_fails",
         "Software fails; markets misbehave; I retain a duty to supervise my own account. "
         "Bugs, outages, data errors, broker rejections, connectivity loss, or my PC "
         "sleeping can cause missed entries, missed exits, unprotected positions, or "
         "erroneous orders. Protective stops can fill at worse prices than their trigger, "
         "or in rare conditions not at all. I remain the account holder of record with "
         "full authority and responsibility over every position, and I can flatten the "
         "account at the broker at any time without the software's cooperation."},
    {"release",
         "Responsibility and release. To the maximum extent permitted by applicable law, "
         "I accept sole responsibility for all trading results in my account, and I "
         "release Orvik, its directors, employees and contractors from liability for "
         "trading losses, lost profits, missed trades, erroneous orders, data errors, "
         "service interruptions, or margin calls arising from my use of the software, "
         "except where such liability cannot lawfully be excluded."},
}};

namespace {

// The UTC time with microseconds and the "+00:00" offset.
std::string iso_utc_micros(SysTime t) {
  return date::format("%FT%T", date::floor<std::chrono::microseconds>(t)) + "+00:00";
}

constexpr const char* kNoInput = "ABORTED: no input available.";

}  // namespace

fs::path ack_path() { return config_dir() / "live_risk_acknowledgment.json"; }

std::string ack_text_hash() {
  std::string all(ACK_VERSION);
  for (const auto& item : ACK_ITEMS) {
    all += item.key;
    all += item.text;
  }
  return sha256_hex(all).substr(0, 16);
}

std::string ack_account_hash(std::string_view salt, std::string_view account) {
  return sha256_hex(std::string(salt) + normalize_account(account)).substr(0, 32);
}

std::string account_last4(std::string_view account) {
  std::string a = normalize_account(account);
  return a.size() <= 4 ? a : a.substr(a.size() - 4);
}

std::string mask_account(std::string_view account) {
  std::string a = normalize_account(account);
  std::size_t hidden = a.size() > 4 ? a.size() - 4 : 0;
  return std::string(hidden, '*') + account_last4(a);
}

AckRead read_ack_record() {
  AckRead out;
  ReadResult file = read_file(ack_path());
  if (file.outcome == ReadOutcome::Missing) return out;
  if (file.outcome == ReadOutcome::Unreadable) {
    out.outcome = AckReadOutcome::Unreadable;
    out.problem = "the file cannot be read (" + file.error + ")";
    return out;
  }
  try {
    json j = parse_json(file.text);
    if (!j.is_object()) {
      out.outcome = AckReadOutcome::NotARecord;
      out.problem = "the file holds no JSON object";
      return out;
    }
    out.outcome = AckReadOutcome::Ok;
    out.record = std::move(j);
  } catch (const std::exception& e) {
    out.outcome = AckReadOutcome::NotARecord;
    out.problem = "the file is not JSON (" + std::string(e.what()) + ")";
  }
  return out;
}

std::optional<json> load_record() {
  try {
    return read_ack_record().record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::pair<bool, std::string> record_valid_for_account(std::string_view account) {
  auto record = load_record();
  if (!record) return {false, "no live risk acknowledgment on this machine"};
  const json& r = *record;
  auto text_of = [&](const char* key) -> std::string {
    auto it = r.find(key);
    return (it != r.end() && it->is_string()) ? it->get<std::string>() : std::string();
  };
  auto has_text = [&](const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_string();
  };
  if (!has_text("version") || text_of("version") != ACK_VERSION || !has_text("text_hash") ||
      text_of("text_hash") != ack_text_hash()) {
    return {false, "the risk acknowledgment text changed - re-acknowledgment required"};
  }
  std::vector<std::string> missing;
  auto items = r.find("items");
  for (const auto& item : ACK_ITEMS) {
    bool ok = false;
    if (items != r.end() && items->is_object()) {
      auto v = items->find(std::string(item.key));
      ok = v != items->end() && v->is_boolean() && v->get<bool>();
    }
    if (!ok) missing.emplace_back(item.key);
  }
  if (!missing.empty()) {
    std::string keys;
    for (std::size_t i = 0; i < missing.size() && i < 3; ++i) {
      if (i) keys += ", ";
      keys += missing[i];
    }
    return {false, "acknowledgment incomplete (missing: " + keys + "...)"};
  }
  std::string salt = text_of("account_salt");
  std::string hash = text_of("account_hash");
  if (salt.empty() || hash.empty()) {
    return {false, "acknowledgment record lacks the account binding - re-acknowledgment required"};
  }
  if (ack_account_hash(salt, account) != hash) {
    return {false, "acknowledgment on file is for a different account (..." +
                       text_of("account_last4") + "), but the connected account ends ..." +
                       account_last4(account)};
  }
  return {true, ""};
}

json build_ack_record(std::string_view account, std::string_view salt_hex, SysTime now) {
  json items = json::object();
  for (const auto& item : ACK_ITEMS) items[std::string(item.key)] = true;
  json r = json::object();
  r["version"] = std::string(ACK_VERSION);
  r["text_hash"] = ack_text_hash();
  r["account_last4"] = account_last4(account);
  r["account_salt"] = std::string(salt_hex);
  r["account_hash"] = ack_account_hash(salt_hex, account);
  r["acknowledged_at"] = iso_utc_micros(now);
  r["items"] = std::move(items);
  return r;
}

fs::path record_acknowledgment(std::string_view account, Clock& clock) {
  const std::string salt = to_hex(random_bytes(16));
  json record = build_ack_record(account, salt, clock.utc_now());
  fs::path path = ack_path();
  JsonStyle style;
  style.indent = 1;
  write_file_atomic(path, dump_json(record, style));
  return path;
}

int run_interactive_acknowledgment(const std::optional<std::string>& account_arg, Clock& clock,
                                   const Status& status, std::istream& in, std::ostream& out) {
  auto line = [&](std::string_view text) {
    if (status) {
      say(status, text);
    } else {
      out << text << '\n' << std::flush;
    }
  };
  auto ask = [&](std::string_view prompt) -> std::optional<std::string> {
    out << prompt << std::flush;
    std::string answer;
    if (!std::getline(in, answer)) return std::nullopt;
    return answer;
  };

  const std::string account = normalize_account(account_arg.value_or(""));
  if (account.empty()) {
    line("ABORTED: no IBKR account is configured (IBKR_ACCOUNT in orvik.env). Configure the "
         "LIVE account first, then run --acknowledge-live-risk again.");
    return 1;
  }
  if (account.rfind("DU", 0) == 0 || account.rfind("DF", 0) == 0) {
    line("ABORTED: the configured account is a PAPER account (DU/DF). The acknowledgment "
         "applies only to a live account. Nothing was recorded.");
    return 1;
  }

  const std::string rule(78, '=');
  line("");
  line(rule);
  line("ORVIK TRADER - LIVE TRADING RISK ACKNOWLEDGMENT  (version " + std::string(ACK_VERSION) + ")");
  line(rule);
  line("This acknowledgment is required before live trading can be enabled. Read each");
  line("statement. Type 'yes' to acknowledge it, anything else to abort. This record is");
  line("stored on this machine and is required again if the text ever changes.");

  const std::string total = std::to_string(ACK_ITEMS.size());
  for (std::size_t i = 0; i < ACK_ITEMS.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    line("");
    line("--- " + n + " of " + total + " " + std::string(55, '-'));
    line(ACK_ITEMS[i].text);
    auto answer = ask("[" + n + "/" + total + "] I understand and accept (type 'yes'): ");
    if (!answer) {
      line(kNoInput);
      return 1;
    }
    if (ascii_lower(trim_view(*answer)) != "yes") {
      line("ABORTED: live trading remains DISABLED. Nothing was recorded.");
      return 1;
    }
  }

  const std::string masked = mask_account(account);
  line("");
  line(std::string(78, '-'));
  line("Account on file: " + masked);
  auto suffix = ask("Final confirmation - type the LAST 4 characters of this LIVE account: ");
  if (!suffix) {
    line(kNoInput);
    return 1;
  }
  if (ascii_upper(trim_view(*suffix)) != account_last4(account)) {
    line("ABORTED: the suffix does not match the configured account. Nothing was recorded.");
    return 1;
  }

  const fs::path path = record_acknowledgment(account, clock);

  line("Acknowledgment recorded for account " + masked + " -> " + path.string());
  line("The record contains only the masked suffix and a one-way hash - never the full number.");
  line("Live trading can now be enabled for THIS account (Go Live in the app).");
  return 0;
}

int run_interactive_acknowledgment(const std::optional<std::string>& account, Clock& clock,
                                   const Status& status) {
  return run_interactive_acknowledgment(account, clock, status, std::cin, std::cout);
}

}  // namespace orvik
