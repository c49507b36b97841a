#pragma once
// A fresh temporary data folder for one test: ORVIK_TRADER_DATA points at it through the
// settings overlay (never the real environment), and both go away afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "orvik_trader/env.h"
#include "support/temp_dir.h"

namespace orvik::test {

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_reset_overlay();
    temp_.emplace("orvik-data");
    env_set("ORVIK_TRADER_DATA", data().string());
  }
  void TearDown() override {
    env_reset_overlay();
    temp_.reset();
  }
  // A scratch folder outside the data folder.
  const std::filesystem::path& scratch() const { return temp_->path(); }
  std::filesystem::path data() const { return temp_->path() / "data"; }

 private:
  std::optional<TempDir> temp_;
};

}  // namespace orvik::test
