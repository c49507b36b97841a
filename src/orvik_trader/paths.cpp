#include "orvik_trader/paths.h"

#include <array>
#include <charconv>
#include <system_error>

#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/service_endpoints.h"
#include "orvik_trader/text.h"

#ifndef ORVIK_VERSION
#define ORVIK_VERSION "0.0.0"
#endif
#ifndef ORVIK_SOURCE_ROOT
#define ORVIK_SOURCE_ROOT "."
#endif
#ifndef ORVIK_PROGRAMS_DIR
#define ORVIK_PROGRAMS_DIR ""
#endif
#ifndef ORVIK_BUILD_PACKAGED
#define ORVIK_BUILD_PACKAGED 0
#endif
#ifndef ORVIK_BUILD_MATERIALS_PUBKEY_HEX
#define ORVIK_BUILD_MATERIALS_PUBKEY_HEX ""
#endif
#ifndef ORVIK_BUILD_UPDATE_PUBKEY_HEX
#define ORVIK_BUILD_UPDATE_PUBKEY_HEX ""
#endif
#ifndef ORVIK_BUILD_SUPPORT_URL
#define ORVIK_BUILD_SUPPORT_URL ""
#endif
#ifndef ORVIK_BUILD_SERVICE_URL
#define ORVIK_BUILD_SERVICE_URL ""
#endif

namespace orvik {
namespace {

struct Program {
  std::string_view module;
  std::string_view file;
};
constexpr std::array<Program, 3> kPrograms{{
    {GUI_MODULE, "OrvikTrader"},
    {RUNNER_MODULE, "OrvikTraderRun"},
    {ZONE_BUILDER_MODULE, "OrvikTraderZones"},
}};

constexpr std::array<std::string_view, 12> kMonths{
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// A leading "~" stands for the user's home folder ("~" alone or "~/...").
fs::path expand_home(const std::string& text) {
  if (text == "~") return platform::home_dir();
  if (text.size() >= 2 && text[0] == '~' && text[1] == '/') {
    return platform::home_dir() / text.substr(2);
  }
  return fs::path(text);
}

std::optional<fs::path> env_path(std::string_view key) {
  if (auto v = env_get_trimmed(key)) return expand_home(*v);
  return std::nullopt;
}

const Program* find_program(std::string_view module) {
  for (const auto& p : kPrograms) {
    if (p.module == module) return &p;
  }
  return nullptr;
}

fs::path development_program(std::string_view file) {
  // Programs built side by side: beside the running one first (a copied build), then the
  // build tree this library was built in.
  std::error_code ec;
  fs::path own_dir;
  try {
    own_dir = platform::own_executable().parent_path();
  } catch (const std::exception&) {
    own_dir.clear();
  }
  if (!own_dir.empty()) {
    fs::path beside = own_dir / std::string(file);
    if (fs::is_regular_file(beside, ec)) return beside;
  }
  fs::path built = development_programs_dir();
  if (built.empty()) built = own_dir;
  return built / std::string(file);
}

}  // namespace

fs::path data_root() {
  if (auto p = env_path("ORVIK_TRADER_DATA")) return *p;
  fs::path base;
  if (auto local = env_get_trimmed("LOCALAPPDATA")) {
    base = fs::path(*local);
  } else {
    base = platform::local_app_data();
  }
  return base / "OrvikTrader";
}

fs::path config_dir() { return data_root() / "config"; }
fs::path state_dir() { return data_root() / "state"; }
fs::path weeks_dir() { return data_root() / "weeks"; }
fs::path ledger_dir() { return data_root() / "ledger"; }
fs::path logs_dir() { return data_root() / "logs"; }
fs::path cache_dir() { return data_root() / "cache"; }

fs::path ensure_dirs() {
  fs::path root = data_root();
  for (const char* sub : {"config", "state", "weeks", "ledger", "logs", "cache"}) {
    fs::create_directories(root / sub);
  }
  return root;
}

fs::path env_file() {
  if (auto p = env_path("ORVIK_TRADER_ENV")) return *p;
  if (auto p = env_path("SIVRA_ENV_FILE")) return *p;
  return config_dir() / "orvik.env";
}

fs::path settings_json() { return config_dir() / "settings.json"; }
fs::path user_watchlist_file() { return config_dir() / "UserWatchlist.txt"; }
fs::path do_not_manage_file() { return config_dir() / "DoNotManage.txt"; }
fs::path alert_settings_file() { return config_dir() / "alert_settings.json"; }
fs::path active_week_state_file() { return state_dir() / "active_week.json"; }
fs::path bot_control_file() { return state_dir() / "bot_control.json"; }

fs::path alert_runtime_file() {
  if (auto p = env_path("SIVRA_ALERT_RUNTIME")) return *p;
  return state_dir() / "alert_runtime.json";
}

fs::path alert_errors_log() { return state_dir() / "alert_errors.log"; }
fs::path trade_ledger_file() { return ledger_dir() / "trade_ledger.jsonl"; }
fs::path fx_rate_cache() { return cache_dir() / "usd_fx_rate.json"; }
fs::path insider_cache_dir() { return cache_dir() / "fmp_insider_cache"; }
fs::path price_cache_dir() { return cache_dir() / "price_history"; }

std::string week_folder_name(const date::year_month_day& monday) {
  unsigned m = static_cast<unsigned>(monday.month());
  std::string name(m >= 1 && m <= 12 ? kMonths[m - 1] : std::string_view("?"));
  name += ' ';
  name += std::to_string(static_cast<unsigned>(monday.day()));
  name += ", ";
  int y = static_cast<int>(monday.year());
  std::string year = std::to_string(y < 0 ? -y : y);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  if (y < 0) year.insert(0, 1, '-');
  name += year;
  name += ' ';
  name += WEEK_FOLDER_SUFFIX;
  return name;
}

fs::path week_dir(const date::year_month_day& monday) {
  return weeks_dir() / week_folder_name(monday);
}

std::optional<date::year_month_day> parse_week_folder_name(std::string_view name) {
  // "<rest> week V1.3": the suffix and the blank before it.
  if (!name.ends_with(WEEK_FOLDER_SUFFIX)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - WEEK_FOLDER_SUFFIX.size());
  if (!rest.ends_with(' ')) return std::nullopt;
  rest.remove_suffix(1);
  // "<Month> <d or dd>, <yyyy>"
  auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string month_text = ascii_lower(rest.substr(0, blank));
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (ascii_lower(kMonths[i]) == month_text) month = i + 1;
  }
  if (month == 0) return std::nullopt;
  rest.remove_prefix(blank + 1);
  auto comma = rest.find(", ");
  if (comma == std::string_view::npos || comma < 1 || comma > 2) return std::nullopt;
  std::string_view day_text = rest.substr(0, comma);
  std::string_view year_text = rest.substr(comma + 2);
  if (year_text.size() != 4) return std::nullopt;
  auto all_digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!all_digits(day_text) || !all_digits(year_text)) return std::nullopt;
  unsigned day = 0;
  int year = 0;
  std::from_chars(day_text.data(), day_text.data() + day_text.size(), day);
  std::from_chars(year_text.data(), year_text.data() + year_text.size(), year);
  date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::vector<std::string> module_command(std::string_view module,
                                        const std::vector<std::string>& args,
                                        bool /*unbuffered*/) {
  if (is_frozen()) return packaged_module_command(install_root(), module, args);
  const Program* program = find_program(module);
  std::string file = program ? std::string(program->file) : std::string(module);
  std::vector<std::string> cmd{development_program(file).string()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

std::vector<std::string> packaged_module_command(const fs::path& root, std::string_view module,
                                                 const std::vector<std::string>& args) {
  const Program* program = find_program(module);
  if (program == nullptr) {
    throw ValueError("no packaged executable for module " + std::string(module));
  }
  std::vector<std::string> cmd{(root / std::string(program->file)).string()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

std::vector<std::string> runner_command(const std::vector<std::string>& args) {
  return module_command(RUNNER_MODULE, args, false);
}

std::string zone_builder_module() { return std::string(ZONE_BUILDER_MODULE); }

std::vector<std::string> zone_builder_command(const std::vector<std::string>& args,
                                              bool unbuffered) {
  return module_command(ZONE_BUILDER_MODULE, args, unbuffered);
}

std::string sanitize_tail(std::string_view text, std::size_t keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    bool keep_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     (c >= '0' && c <= '9') || c == '_';
    out += keep_char ? static_cast<char>(c) : '_';
    // One character of text, however many bytes it takes in UTF-8.
    std::size_t len = 1;
    if (c >= 0xc0 && c < 0xf8) {
      len = c >= 0xf0 ? 4 : (c >= 0xe0 ? 3 : 2);
      for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= text.size() ||
            (static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
          len = 1;  // not well-formed: the lead byte stands alone
          break;
        }
      }
    }
    i += len;
  }
  if (out.size() > keep) out.erase(0, out.size() - keep);
  return out;
}

std::string gui_mutex_name() {
  return "OrvikTrader_GUI__" + sanitize_tail(data_root().string(), 120);
}

std::string loop_mutex_name() {
  std::string subdir = env_get_trimmed("SIVRA_STATE_SUBDIR").value_or(std::string(DEFAULT_STATE_SUBDIR));
  return "OrvikTrader_LOOP__" + sanitize_tail(data_root().string() + "__" + subdir, 160);
}

fs::path loop_lock_file() {
  const fs::path root = data_root();
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(root, ec);
  if (ec || canonical.empty()) canonical = root;
  std::string subdir = env_get_trimmed("SIVRA_STATE_SUBDIR").value_or(std::string(DEFAULT_STATE_SUBDIR));
  return canonical / "state" / ("runner_" + sanitize_tail(subdir, 160) + ".lock");
}

bool is_frozen() { return ORVIK_BUILD_PACKAGED != 0; }

fs::path install_root() {
  if (is_frozen()) return platform::own_executable().parent_path();
  return fs::path(ORVIK_SOURCE_ROOT);
}

fs::path development_programs_dir() {
  if (is_frozen()) return {};
  return fs::path(ORVIK_PROGRAMS_DIR);
}

const std::string& program_version() {
  static const std::string version = [] {
    std::string stamped = build_value("VERSION");
    return stamped.empty() ? std::string(ORVIK_VERSION) : stamped;
  }();
  return version;
}

std::string build_value(std::string_view name) {
  // Every build knows where and when it was made; the rest is stamped into packaged builds only.
  if (name == "BUILT_AT") return BUILD_STAMP_BUILT_AT;
  if (name == "GIT_COMMIT") return BUILD_STAMP_GIT_COMMIT;
  if (!is_frozen()) return {};
  const std::string service = service_url(ORVIK_BUILD_SERVICE_URL, "");
  std::string value;
  if (name == "VERSION") {
    value = ORVIK_VERSION;
  } else if (name == "MATERIALS_PUBKEY_HEX") {
    value = ORVIK_BUILD_MATERIALS_PUBKEY_HEX;
  } else if (name == "UPDATE_PUBKEY_HEX") {
    value = ORVIK_BUILD_UPDATE_PUBKEY_HEX;
  } else if (name == "SERVICE_URL") {
    value = service;
  } else if (name == "SUPPORT_URL") {
    value = ORVIK_BUILD_SUPPORT_URL;
  } else if (name == "MATERIALS_URL") {
    value = service_url(service, MATERIALS_PATH);
  } else if (name == "UPDATE_URL") {
    value = service_url(service, UPDATES_PATH);
  }
  return trim(value);
}

}  // namespace orvik
