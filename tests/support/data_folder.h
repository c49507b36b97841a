#pragma once
// A fresh temporary data folder for one test: ORVIK_TRADER_DATA points at it through the
// settings overlay (never the real environment), and both go away afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "orvik_trader/env.h"

namespace orvik::testing {

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_reset_overlay();
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("orvik-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
    data_ = root_ / "data";
    env_set("ORVIK_TRADER_DATA", data_.string());
  }
  void TearDown() override {
    env_reset_overlay();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A scratch folder outside the data folder.
  const std::filesystem::path& scratch() const { return root_; }
  const std::filesystem::path& data() const { return data_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path data_;
};

}  // namespace orvik::testing
