// orvik_demo: sets up a data folder, writes a settings file with the setup writer, reads
// it back the way the trading code does and prints the resolved settings (never a secret),
// the data-folder layout and the NYSE calendar of this week and the next.
#include <exception>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/config.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live_acknowledgment.h"
#include "orvik_trader/paths.h"

namespace {

using namespace orvik;
namespace cal = orvik::live;

std::string yes_no(bool b) { return b ? "true" : "false"; }

void row(std::string_view label, std::string_view value) {
  std::cout << fmt::format("  {:<26} {}\n", label, value);
}

void print_settings_file(const fs::path& path) {
  std::cout << "\nSettings file " << path.string() << " (secret values hidden):\n";
  std::string text = read_file_or_throw(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    EnvLine parsed = parse_env_line(line);
    if (parsed.kind == EnvLine::Kind::Entry && is_secret_key(parsed.key)) {
      line = parsed.key + "=" +
             (is_protected_value(parsed.value) ? std::string("<protected for this user, hidden>")
                                               : std::string("<hidden, NOT protected>"));
    }
    std::cout << "  | " << line << "\n";
  }
}

void print_settings(const Settings& s) {
  std::cout << "\nResolved settings (Settings::from_env):\n";
  row("profile", fmt::format("{} (live: {})", to_string(s.profile), yes_no(s.is_live())));
  row("host:port", fmt::format("{}:{}", s.host, s.port));
  row("client id", std::to_string(s.client_id));
  row("account", s.account.value_or("(none)"));
  row("allow live trading", yes_no(s.allow_live_trading));
  row("paper delayed data", yes_no(s.paper_trial_delayed));
  row("order reference prefix", s.order_ref_prefix);
  row("max order shares", std::to_string(s.risk.max_order_shares));
  row("max order notional USD", s.risk.max_order_notional_usd.to_string());
  row("max order % of account", s.risk.max_order_pct_of_account.to_string());
  row("max daily orders", fmt::format("{} (stored only)", s.risk.max_daily_orders));
  row("min cash buffer USD", fmt::format("{} (stored only)", s.risk.min_cash_buffer_usd.to_string()));
  try {
    s.validate_for_order_transmission();
    row("order gate", "open (paper profile)");
  } catch (const std::exception& e) {
    row("order gate", std::string("closed: ") + e.what());
  }
}

void print_layout() {
  std::cout << "\nData folder " << data_root().string() << ":\n";
  auto entry = [](const char* label, const fs::path& p) {
    std::error_code ec;
    const char* state = fs::is_directory(p, ec) ? "folder" : fs::exists(p, ec) ? "file" : "-";
    std::string rel = p.lexically_relative(data_root()).string();
    std::cout << fmt::format("  {:<26} {:<40} {}\n", label, rel, state);
  };
  entry("config", config_dir());
  entry("settings file", env_file());
  entry("user watchlist", user_watchlist_file());
  entry("do-not-manage list", do_not_manage_file());
  entry("alert settings", alert_settings_file());
  entry("risk acknowledgment", ack_path());
  entry("state", state_dir());
  entry("active week pointer", active_week_state_file());
  entry("trading freeze", bot_control_file());
  entry("runtime facts", alert_runtime_file());
  entry("alert errors", alert_errors_log());
  entry("weeks", weeks_dir());
  entry("ledger", ledger_dir());
  entry("trade ledger", trade_ledger_file());
  entry("logs", logs_dir());
  entry("cache", cache_dir());
  entry("exchange-rate cache", fx_rate_cache());
  row("window lock name", gui_mutex_name());
  row("runner loop lock name", loop_mutex_name());
  std::string command;
  for (const auto& word : runner_command({"--loop", "--what-if"})) {
    command += (command.empty() ? "" : " ") + word;
  }
  row("runner command", command);
  row("program version", program_version());
}

void print_week(const date::year_month_day& monday, const char* title) {
  std::cout << fmt::format("\n{}: {}\n", title, week_folder_name(monday));
  for (int i = 0; i < 7; ++i) {
    date::year_month_day d{date::sys_days(monday) + date::days{i}};
    std::string close = "closed";
    if (auto t = cal::market_close_time(d)) {
      close = fmt::format("closes {:02}:{:02} ET", t->count() / 60, t->count() % 60);
    }
    std::cout << fmt::format("  {} {}  {:<17} {}\n", cal::weekday_abbrev(d), iso_date(d), close,
                             cal::describe(d));
  }
}

int run(Clock& clock) {
  std::cout << "Orvik Trader " << program_version() << " demo\n";
  fs::path root = ensure_dirs();
  std::cout << "Created the data folder " << root.string() << "\n";

  app::PaperSettingsOptions options;
  options.account = "DU1234567";
  options.alert_email = "investor@example.com";
  app::EnvMap values = app::paper_settings(options);
  values["FMP_API_KEY"] = "demo-key-not-a-real-one";
  fs::path written = app::write_env(values);
  std::cout << "Wrote the settings of a new paper installation with the setup writer.\n";
  print_settings_file(written);

  Settings settings = Settings::from_env(written);
  print_settings(settings);
  row("FMP_API_KEY (read back)", env_get("FMP_API_KEY") ? "set, value hidden" : "not set");
  row("window mode", app::current_mode(written));
  row("auto-start", yes_no(app::autostart_enabled(written)));
  std::cout << "  " << app::support_line(written) << "\n";

  print_layout();

  date::year_month_day today = eastern_date(clock.utc_now());
  date::sys_days day(today);
  date::weekday wd(day);
  date::sys_days monday = day - (wd - date::Monday);
  std::cout << "\nToday (US Eastern) is " << cal::weekday_abbrev(today) << " " << iso_date(today)
            << ": " << cal::describe(today) << ".\n";
  std::cout << "Next trading day: " << iso_date(cal::next_trading_day(today))
            << "; previous trading day: " << iso_date(cal::previous_trading_day(today)) << ".\n";
  print_week(date::year_month_day(monday), "This week");
  print_week(date::year_month_day(monday + date::days{7}), "Next week");
  return 0;
}

}  // namespace

int main() {
  try {
    return run(orvik::real_clock());
  } catch (const std::exception& e) {
    std::cerr << "orvik_demo failed: " << orvik::describe(e) << "\n";
    return 1;
  }
}
