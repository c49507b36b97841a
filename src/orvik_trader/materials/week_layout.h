#pragma once
// What a week folder holds. Three writers fill it (the weekly materials, the zone builder
// and the strategy engine) and many readers look into it; every one of them takes the
// names from here so that they agree.
//
//   <week folder>/
//     Tickers.txt                      the week's tickers            (materials)
//     README_week_materials_v1_3.txt   read-me for the investor      (materials)
//     QQQ_avwap_full.json              QQQ history for the AVWAP     (materials)
//     splits_window.json               splits of the week's window   (materials)
//     weekly_build_meta.json           how the folder was built      (install, local build)
//     user_watchlist_applied.json      investor picks last applied   (watchlist merge)
//     01_active_watchlist/             active watchlist and ranking  (materials, merge)
//     02_balanced_1d_zones/            zones per symbol              (zone builder only)
//     03_tradingview_pine_scripts/     Pine scripts                  (zone builder only)
//     04_source_price_data/            daily price files             (builder, materials opt.)
//     05_live_paper_trader_v1_3/       engine state (or the SIVRA_STATE_SUBDIR name)
//     06_earnings_blackout/            earnings calendar files       (materials, calendar)
//     07_regime_data/                  regime histories              (materials, maintenance)
//
// Only the four root files and folders 01, 06, 07 (and optionally 04) travel in the signed
// bundle; zones, Pine scripts and the state folders are made on the PC.
#include <array>
#include <string_view>

namespace orvik::materials {

// Root files.
inline constexpr std::string_view TICKERS_FILE = "Tickers.txt";
inline constexpr std::string_view README_FILE = "README_week_materials_v1_3.txt";
inline constexpr std::string_view QQQ_AVWAP_FULL_FILE = "QQQ_avwap_full.json";
inline constexpr std::string_view SPLITS_WINDOW_FILE = "splits_window.json";
inline constexpr std::string_view WEEKLY_BUILD_META_FILE = "weekly_build_meta.json";
inline constexpr std::string_view USER_WATCHLIST_APPLIED_FILE = "user_watchlist_applied.json";

// Numbered subfolders.
inline constexpr std::string_view ACTIVE_WATCHLIST_DIR = "01_active_watchlist";
inline constexpr std::string_view ZONES_DIR = "02_balanced_1d_zones";
inline constexpr std::string_view PINE_SCRIPTS_DIR = "03_tradingview_pine_scripts";
inline constexpr std::string_view SOURCE_PRICE_DIR = "04_source_price_data";
// The engine's state folder of the main deployment; a second deployment uses the name in
// SIVRA_STATE_SUBDIR instead.
inline constexpr std::string_view DEFAULT_STATE_SUBDIR = "05_live_paper_trader_v1_3";
inline constexpr std::string_view EARNINGS_BLACKOUT_DIR = "06_earnings_blackout";
inline constexpr std::string_view REGIME_DATA_DIR = "07_regime_data";

// Names of files inside the folders above.
inline constexpr std::string_view EARNINGS_CALENDAR_JSON = "earnings_calendar.json";
inline constexpr std::string_view EARNINGS_CALENDAR_CSV = "earnings_calendar.csv";
// The build manifest the zone builder rewrites in ZONES_DIR after every run.
inline constexpr std::string_view ZONE_BUILD_MANIFEST_FILE = "balanced_1d_build_manifest_strict_watchlist_v1_2.csv";
// The active watchlist in ACTIVE_WATCHLIST_DIR: "paper_trade_symbols_active_*STRICT*.txt".
inline constexpr std::string_view ACTIVE_WATCHLIST_PREFIX = "paper_trade_symbols_active_";
inline constexpr std::string_view ACTIVE_WATCHLIST_MARK = "STRICT";
inline constexpr std::string_view ACTIVE_WATCHLIST_SUFFIX = ".txt";
// Suffix of a symbol's daily price file in SOURCE_PRICE_DIR: "{SAFE}_5y_1d_yahoo.csv".
inline constexpr std::string_view SOURCE_PRICE_FILE_SUFFIX = "_5y_1d_yahoo.csv";
// Suffix of a regime history in REGIME_DATA_DIR: "{symbol lower case}_5y_1d_regular_hours.csv".
inline constexpr std::string_view REGIME_FILE_SUFFIX = "_5y_1d_regular_hours.csv";

// Folders the PC builds for itself after materials arrive; never part of a bundle and never
// carried from a replaced week folder (the zone builder makes them anew).
inline constexpr std::array<std::string_view, 2> PC_BUILT_DIRS = {ZONES_DIR, PINE_SCRIPTS_DIR};

}  // namespace orvik::materials
