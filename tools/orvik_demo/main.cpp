// orvik_demo: sets up a data folder, writes a settings file with the setup writer, reads
// it back the way the trading code does and prints the resolved settings (never a secret),
// the data-folder layout and the NYSE calendar of this week and the next.
//
// It writes a paper profile, so it runs only in a scratch folder named on its command line,
// never in the investor's data folder, and keeps its secret key there too.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <CLI/CLI.hpp>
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

// The 26-column label width matches the one print_layout uses for its own entries, so the rows
// both print line up. A longer label is not cut; it pushes its value to the right.
void row(std::string_view label, std::string_view value) {
  std::cout << fmt::format("  {:<26} {}\n", label, value);
}

// Shows the file as it stands, line by line, and parses each line only to decide whether to mask
// it. Comments, blank lines and ordinary entries go out unchanged, so a key counts as secret here
// only if is_secret_key knows it.
void print_settings_file(const fs::path& path) {
  std::cout << "\nSettings file " << path.string() << " (secret values hidden):\n";
  std::string text = read_file_or_throw(path);
  std::size_t start = 0;
  // For "A=1\nB=2" the first pass takes 0 to 3 and moves start to 4; the second finds no line end,
  // uses the size 7 and sets start to 8, which ends the loop. A final newline adds no empty line,
  // because start then equals the size.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    EnvLine parsed = parse_env_line(line);
    // The whole line is rebuilt from the key, so no part of the value reaches the output. The
    // replacement still tells whether the value was stored protected.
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
  // The gate reports a refusal by throwing. Catching it here turns the reason into a row and lets
  // the demo go on to the layout and the calendar.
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
    // With an error code these checks do not throw; a path that cannot be examined shows "-" like
    // a missing one. The folder test comes first because exists is true for folders as well.
    std::error_code ec;
    const char* state = fs::is_directory(p, ec) ? "folder" : fs::exists(p, ec) ? "file" : "-";
    // Works on the path text alone, so entries that do not exist yet get a relative name too.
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
  // Joins the words with single blanks and adds no quotes, so the row is for reading: a path with
  // a blank in it would not paste back as one argument.
  for (const auto& word : runner_command({"--loop", "--what-if"})) {
    command += (command.empty() ? "" : " ") + word;
  }
  row("runner command", command);
  row("program version", program_version());
}

// Expects a Monday, since the folder name and the seven rows both start from it. Days are added on
// sys_days so that month ends carry over: 2026-03-30 plus 3 days is 2026-04-02.
void print_week(const date::year_month_day& monday, const char* title) {
  std::cout << fmt::format("\n{}: {}\n", title, week_folder_name(monday));
  for (int i = 0; i < 7; ++i) {
    date::year_month_day d{date::sys_days(monday) + date::days{i}};
    std::string close = "closed";
    // The close is a count of minutes after midnight: 960 prints as 16:00 and 780 as 13:00. A day
    // without a close keeps the text "closed".
    if (auto t = cal::market_close_time(d)) {
      close = fmt::format("closes {:02}:{:02} ET", t->count() / 60, t->count() % 60);
    }
    std::cout << fmt::format("  {} {}  {:<17} {}\n", cal::weekday_abbrev(d), iso_date(d), close,
                             cal::describe(d));
  }
}

// The scratch folder from the command line (made absolute), or the exit status after the
// help or a refusal.
std::variant<fs::path, int> parse_args(int argc, char** argv) {
  CLI::App app{"Walks through what Orvik Trader does today: writes the settings of a new paper "
               "installation into a scratch data folder, reads them back and prints the "
               "data-folder layout and the NYSE calendar.",
               "orvik_demo"};
  std::string dir;
  app.add_option("--data-dir", dir,
                 "scratch data folder for the demo: a new or empty folder, never the investor's "
                 "data folder (the demo's secret key is kept in it too)")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help, with exit code 0. That case prints to standard output and ends
    // with 0, while a real usage error goes to standard error and ends with 2.
    if (e.get_exit_code() == 0) {
      std::cout << app.help();
      return 0;
    }
    std::cerr << app.help() << "\nerror: " << e.what() << "\n";
    return 2;
  }
  std::error_code ec;
  // Dots are resolved on the text alone, so the folder need not exist yet: /tmp/a/../b becomes
  // /tmp/b.
  const fs::path scratch = fs::absolute(fs::path(dir), ec).lexically_normal();
  // A required option can still be given an empty text, which is refused here whether or not
  // making it absolute reported an error.
  if (ec || dir.empty()) {
    std::cerr << "orvik_demo: the data folder '" << dir << "' cannot be used\n";
    return 2;
  }
  // The investor's data folder as this user's environment resolves it, before the demo
  // points the data folder elsewhere.
  const fs::path real = fs::weakly_canonical(data_root(), ec);
  // Both sides have symbolic links resolved as far as the path exists, so another spelling of the
  // data folder, or a link to it, is recognised too.
  if (!ec && fs::weakly_canonical(scratch, ec) == real) {
    std::cerr << "orvik_demo: " << scratch.string() << " is the Orvik Trader data folder of this user; "
              << "give a scratch folder\n";
    return 2;
  }
  // A missing folder passes, as does an existing empty one; a plain file or a folder with contents
  // is refused. A second run on the same folder is therefore refused, because the first leaves its
  // files there.
  if (fs::exists(scratch, ec) && !(fs::is_directory(scratch, ec) && fs::is_empty(scratch, ec))) {
    std::cerr << "orvik_demo: " << scratch.string() << " is not a new or empty folder; "
              << "the demo writes a paper profile only into a scratch folder\n";
    return 2;
  }
  return scratch;
}

// Every file the demo writes or reads follows the scratch folder: the data folder, the
// settings file (whatever the caller's environment names) and the per-user secret key,
// which otherwise lives in the local application-data folder.
void use_scratch_folder(const fs::path& scratch) {
  // These variables hold for the whole process and must be set before run, whose first steps
  // create the data folder and write the settings.
  env_set("ORVIK_TRADER_DATA", scratch.string());
  for (const char* redirect : {"ORVIK_TRADER_ENV", "SIVRA_ENV_FILE", "SIVRA_ALERT_RUNTIME"}) env_unset(redirect);
  // The platform layer reads its folders from the real environment.
  ::setenv("XDG_DATA_HOME", (scratch / "local-share").c_str(), 1);
}

// The order matters: the folders are created first, the settings are written into them, and only
// then are they read back and the layout listed. Today's date comes from the clock passed in, so
// another clock shows another week.
int run(Clock& clock) {
  std::cout << "Orvik Trader " << program_version() << " demo\n";
  fs::path root = ensure_dirs();
  std::cout << "Created the data folder " << root.string() << "\n";

  app::PaperSettingsOptions options;
  options.account = "DU1234567";
  options.alert_email = "investor@example.com";
  app::EnvMap values = app::paper_settings(options);
  // Gives the read-back row below a key to look for; that row prints only whether it is set.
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

  // The calendar runs on New York dates: at 02:00 UTC on a Tuesday it is still Monday there.
  date::year_month_day today = eastern_date(clock.utc_now());
  date::sys_days day(today);
  date::weekday wd(day);
  // Weekday subtraction wraps into 0 to 6, so the result is never a later day. Wednesday
  // 2026-03-04 goes back 2 days and Sunday 2026-03-08 goes back 6, both to Monday 2026-03-02.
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

// Exit status 0 is success or help, 2 a refused command line and 1 a failure while running. The
// parsing sits inside the try block as well, so an exception from its folder checks also ends in
// one error line and status 1.
int main(int argc, char** argv) {
  try {
    const auto parsed = parse_args(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    use_scratch_folder(std::get<orvik::fs::path>(parsed));
    return run(orvik::real_clock());
  } catch (const std::exception& e) {
    std::cerr << "orvik_demo failed: " << orvik::describe(e) << "\n";
    return 1;
  }
}
