#pragma once
// A temporary data folder with a paper settings file, so a window opens without the
// first-run wizard.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::test {

class WindowTest : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    ensure_dirs();
    app::write_env(app::paper_settings(), env_file());
  }
  // Every window daily log line written so far.
  std::string window_log_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs_dir(), ec)) {
      if (entry.path().filename().string().rfind("window-", 0) != 0) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
};

}  // namespace orvik::test
