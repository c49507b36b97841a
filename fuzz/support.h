#pragma once
// What every fuzz target shares: a scratch folder of its own process (a forked or parallel
// run gets another), the input written to a file for the readers that take a path, and
// the rule that a reader's own Error is a sound answer to bad input while anything else
// that escapes (another exception, a sanitizer report, a signal) is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "orvik_trader/error.h"

namespace orvik::fuzz {

namespace fs = std::filesystem;

// The scratch folder, made once, removed at exit: in memory where the machine has a
// memory file system (the readers' atomic writes sync every file, which a disk makes slow),
// else below the system's temporary folder.
inline const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = "/dev/shm/orvik_fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      pattern = (fs::temp_directory_path() / "orvik_fuzz.XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    }
    static const fs::path made = pattern;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return made;
  }();
  return dir;
}

// The data folder of the readers that find their files through it.
inline void use_scratch_data_root() { ::setenv("ORVIK_TRADER_DATA", (scratch() / "data").c_str(), 1); }

inline void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Runs one reader: its own Error is an answer, anything else escapes to the fuzzer.
template <typename F>
void answers(F&& reader) {
  try {
    reader();
  } catch (const orvik::Error&) {
  }
}

}  // namespace orvik::fuzz
