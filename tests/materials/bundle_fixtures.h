#pragma once
// Fixtures for the signed weekly bundle: a test key pair made by the writer side, a sample
// week folder, and a raw ZIP writer that can make archives the writer side never would
// (duplicate names, symbolic links, hostile paths).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/materials/bundle.h"
#include "orvik_trader/materials/text.h"
#include "support/temp_dir.h"

namespace orvik::materials::fixtures {

namespace fs = std::filesystem;
using namespace date::literals;

inline constexpr date::year_month_day MONDAY = 2026_y / date::March / 2;
inline constexpr date::year_month_day FRIDAY = 2026_y / date::February / 27;
inline constexpr date::year_month_day PREVIOUS_MONDAY = 2026_y / date::February / 23;

struct TestKeys {
  std::string private_key;
  std::string public_key;
};

// One key pair for the whole test program, and a second one that is not the maker's.
inline const TestKeys& maker_keys() {
  static const TestKeys keys = [] {
    auto [priv, pub] = generate_keypair();
    return TestKeys{priv, pub};
  }();
  return keys;
}
inline const TestKeys& stranger_keys() {
  static const TestKeys keys = [] {
    auto [priv, pub] = generate_keypair();
    return TestKeys{priv, pub};
  }();
  return keys;
}

using orvik::test::TempDir;

inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A week folder as the publisher has it, including entries that must never travel.
inline void make_week_folder(const fs::path& week) {
  write_text(week / "Tickers.txt", "AAPL\nMSFT\n");
  write_text(week / "splits_window.json", "{\"splits\": []}");
  write_text(week / "01_active_watchlist/paper_trade_symbols_active_STRICT.txt", "AAPL\nMSFT\n");
  write_text(week / "06_earnings_blackout/earnings_calendar.json", "{}");
  write_text(week / "07_regime_data/spy_5y_1d_regular_hours.csv", "date,close\n2026-02-27,600\n");
  write_text(week / "07_regime_data/qqq_5y_1d_regular_hours.csv", "date,close\n2026-02-27,500\n");
  write_text(week / "04_source_price_data/AAPL_5y_1d_yahoo.csv", "timestamp,close\n");
  write_text(week / "02_balanced_1d_zones/AAPL/zones.csv", "never travels");
  write_text(week / "05_live_paper_trader_v1_3/state/managed_positions.json", "[]");
  write_text(week / "notes.txt", "not whitelisted");
}

// ---- raw ZIP writing (stored members)

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t unix_mode = 0100644;  // a symbolic link is 0120777
};

inline std::uint32_t crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline std::string raw_zip(const std::vector<ZipEntry>& entries) {
  auto u16 = [](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto crc = crc32(e.data);
    const auto size = static_cast<std::uint32_t>(e.data.size());
    const auto name_len = static_cast<std::uint32_t>(e.name.size());
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0x0800);  // UTF-8 names
    u16(out, 0);       // stored
    u16(out, 0);
    u16(out, 0x5c21);
    u32(out, crc);
    u32(out, size);
    u32(out, size);
    u16(out, name_len);
    u16(out, 0);
    out += e.name;
    out += e.data;

    u32(central, 0x02014b50);
    u16(central, (3u << 8) | 20u);  // made on Unix
    u16(central, 20);
    u16(central, 0x0800);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x5c21);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, name_len);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, e.unix_mode << 16);
    u32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

// `archive` (of raw_zip) with the unpacked size of member `name` stated as `size` in both
// of its headers.
inline std::string with_stated_size(std::string archive, std::string_view name,
                                    std::uint32_t size) {
  auto patch = [&](std::string_view signature, std::size_t name_at, std::size_t size_at) {
    for (auto at = archive.find(signature); at != std::string::npos;
         at = archive.find(signature, at + 1)) {
      if (std::string_view(archive).substr(at + name_at, name.size()) != name) continue;
      for (std::size_t k = 0; k < 4; ++k) {
        archive[at + size_at + k] = static_cast<char>((size >> (8 * k)) & 0xff);
      }
    }
  };
  patch(std::string_view("PK\x03\x04", 4), 30, 22);
  patch(std::string_view("PK\x01\x02", 4), 46, 24);
  return archive;
}

// A manifest that lists the entries truthfully.
inline json manifest_for(const std::vector<ZipEntry>& entries,
                         date::year_month_day monday = MONDAY) {
  json m = json::object();
  m["schema"] = 1;
  m["week_monday"] = iso_date(monday);
  m["source_friday"] = iso_date(FRIDAY);
  m["built_at"] = "2026-02-28T12:00:00.000000+00:00";
  m["publisher"] = "test-publisher";
  m["min_client_version"] = "0.1.0";
  m["files"] = json::array();
  for (const auto& e : entries) {
    m["files"].push_back(json{{"path", e.name}, {"sha256", sha256_hex(e.data)},
                              {"size", e.data.size()}});
  }
  return m;
}

inline std::vector<ZipEntry> sample_entries() {
  return {{"Tickers.txt", "AAPL\nMSFT\n"},
          {"01_active_watchlist/paper_trade_symbols_active_STRICT.txt", "AAPL\nMSFT\n"},
          {"07_regime_data/spy_5y_1d_regular_hours.csv", "date,close\n"}};
}

// The archive of `entries` followed by `manifest`.
inline std::string archive_with(std::vector<ZipEntry> entries, const json& manifest) {
  entries.push_back({"manifest.json", dump_json(manifest, JsonStyle{.indent = 1})});
  return raw_zip(entries);
}

// A signed archive: (archive bytes, signature text).
inline std::pair<std::string, std::string> signed_archive(
    const std::vector<ZipEntry>& entries, const json& manifest,
    const TestKeys& keys = maker_keys()) {
  auto archive = archive_with(entries, manifest);
  auto sig = sign_bytes(keys.private_key, archive);
  return {archive, sig};
}

inline std::pair<std::string, std::string> good_signed_bundle(
    date::year_month_day monday = MONDAY) {
  auto entries = sample_entries();
  return signed_archive(entries, manifest_for(entries, monday));
}

}  // namespace orvik::materials::fixtures
