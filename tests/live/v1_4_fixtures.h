#pragma once
// Small helpers of the engine's tests: Eastern wall-clock instants and files written whole.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orvik_trader/clock.h"

namespace orvik::live::test_support {

// The UTC instant of an Eastern wall-clock date and time.
inline SysTime eastern(int y, unsigned m, unsigned d, int h = 15, int min = 55, int s = 0) {
  return from_eastern(date::local_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours(h) +
                      std::chrono::minutes(min) + std::chrono::seconds(s));
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The whole file as its bytes ("" when it cannot be read).
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orvik::live::test_support
