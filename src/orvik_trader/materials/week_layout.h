#pragma once
// Names inside a week folder: the numbered subfolders and the root files. Constants only,
// so every module that touches a week folder agrees on them.
#include <string_view>

namespace orvik::materials {

// Numbered subfolders.
inline constexpr std::string_view ACTIVE_WATCHLIST_DIR = "01_active_watchlist";
inline constexpr std::string_view BALANCED_ZONES_DIR = "02_balanced_1d_zones";
inline constexpr std::string_view PINE_SCRIPTS_DIR = "03_tradingview_pine_scripts";
inline constexpr std::string_view SOURCE_PRICE_DIR = "04_source_price_data";
// The default state subfolder; a second deployment names its own in SIVRA_STATE_SUBDIR.
inline constexpr std::string_view LIVE_STATE_DIR = "05_live_paper_trader_v1_3";
inline constexpr std::string_view EARNINGS_BLACKOUT_DIR = "06_earnings_blackout";
inline constexpr std::string_view REGIME_DATA_DIR = "07_regime_data";

// Root files.
inline constexpr std::string_view TICKERS_FILE = "Tickers.txt";
inline constexpr std::string_view WEEK_README_FILE = "README_week_materials_v1_3.txt";
inline constexpr std::string_view QQQ_AVWAP_FILE = "QQQ_avwap_full.json";
inline constexpr std::string_view SPLITS_WINDOW_FILE = "splits_window.json";
inline constexpr std::string_view WEEKLY_BUILD_META_FILE = "weekly_build_meta.json";
inline constexpr std::string_view USER_WATCHLIST_APPLIED_FILE = "user_watchlist_applied.json";

// The active watchlist in ACTIVE_WATCHLIST_DIR: "paper_trade_symbols_active_*STRICT*.txt".
inline constexpr std::string_view ACTIVE_WATCHLIST_PREFIX = "paper_trade_symbols_active_";
inline constexpr std::string_view ACTIVE_WATCHLIST_MARK = "STRICT";
inline constexpr std::string_view ACTIVE_WATCHLIST_SUFFIX = ".txt";

}  // namespace orvik::materials
