#include "orvik_trader/app/window/startup.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "window/window_fixture.h"

namespace orvik::app::window {
namespace {

class StartupTest : public test::WindowTest {
 protected:
  // The program's start with the message box recorded and the window never built.
  int start() {
    WindowHooks hooks;
    hooks.inform = [this](const QString& title, const QString& text) {
      shown_.push_back({title.toStdString(), text.toStdString()});
      return true;
    };
    hooks.attach_supervisor = [this](BotGui&) { window_built_ = true; };
    char name[] = "OrvikTrader";
    char* argv[] = {name, nullptr};
    return window_main(1, argv, hooks);
  }
  std::vector<std::pair<std::string, std::string>> shown_;
  bool window_built_ = false;
};

TEST_F(StartupTest, ASecondWindowOnTheSameDataFolderIsRefused) {
  platform::SingleInstance first(gui_mutex_name());
  ASSERT_TRUE(first.held());
  EXPECT_EQ(start(), 0);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].first, "Orvik Trader is already running");
  EXPECT_EQ(shown_[0].second,
            "Orvik Trader is already open on this PC — use that window (look in the taskbar).\n\n"
            "Only one copy can run per account.");
  EXPECT_FALSE(window_built_);
}

// A mistyped option is not silently taken for one that worked; the start goes on as before.
TEST_F(StartupTest, AnUnknownArgumentIsNamedAndOtherwiseIgnored) {
  platform::SingleInstance first(gui_mutex_name());
  ASSERT_TRUE(first.held());
  WindowHooks hooks;
  hooks.inform = [this](const QString& title, const QString& text) {
    shown_.push_back({title.toStdString(), text.toStdString()});
    return true;
  };
  char name[] = "OrvikTrader";
  char typo[] = "--ofline";
  char* argv[] = {name, typo, nullptr};
  ::testing::internal::CaptureStderr();
  const int status = window_main(2, argv, hooks);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "OrvikTrader: ignoring the unknown argument \"--ofline\" -- see --help\n");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].first, "Orvik Trader is already running");
}

TEST_F(StartupTest, AnotherDataFolderGetsAWindowOfItsOwn) {
  platform::SingleInstance first(gui_mutex_name());
  ASSERT_TRUE(first.held());
  env_set("ORVIK_TRADER_DATA", (scratch() / "second").string());
  GuiSingleton second = _acquire_gui_singleton();
  EXPECT_EQ(second.state, GuiSingleton::State::acquired);
}

// The guard fails closed: when it cannot be taken at all the window says so and does not
// open, since nothing then tells whether another window already works on this folder.
TEST_F(StartupTest, AGuardThatCannotBeTakenRefusesToOpen) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const auto not_a_folder = scratch() / "runtime-file";
  { std::ofstream(not_a_folder) << "x"; }
  ::setenv("XDG_RUNTIME_DIR", not_a_folder.c_str(), 1);
  GuiSingleton guard = _acquire_gui_singleton();
  int status = start();
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  EXPECT_EQ(guard.state, GuiSingleton::State::unavailable);
  EXPECT_NE(guard.error.find("runtime-file"), std::string::npos) << guard.error;
  EXPECT_EQ(status, 1);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].first, GUARD_UNAVAILABLE_TITLE);
  EXPECT_NE(shown_[0].second.find("does not open a second window"), std::string::npos);
  EXPECT_FALSE(window_built_);
  EXPECT_NE(window_log_text().find("Start refused: "), std::string::npos);
}

TEST_F(StartupTest, TheSelfTestRunsWhileAWindowIsOpen) {
  platform::SingleInstance window(gui_mutex_name());
  ASSERT_TRUE(window.held());
  const std::string out = (scratch() / "while-open.json").string();
  char name[] = "OrvikTrader";
  char flag[] = "--selftest-ui";
  std::vector<char> path(out.begin(), out.end());
  path.push_back('\0');
  char* argv[] = {name, flag, path.data(), nullptr};
  EXPECT_EQ(window_main(3, argv), 0);
  EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(StartupTest, VersionIsAnsweredWithoutOpeningAnything) {
  char name[] = "OrvikTrader";
  char flag[] = "--version";
  char* argv[] = {name, flag, nullptr};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(window_main(2, argv), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("OrvikTrader " + program_version() + " (built ", 0), 0u) << out;
}

TEST_F(StartupTest, TheSelfTestPassesWithNothingListening) {
  const auto out = scratch() / "selftest.json";
  EXPECT_EQ(_selftest_ui(out, real_clock()), 0);
  json result = parse_json(read_file_or_throw(out));
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"stdout_is_none", "pump_delivered", "probe_returned", "probe_seconds",
                                            "probe_error", "ok"}));
  EXPECT_TRUE(result["pump_delivered"].get<bool>());
  EXPECT_TRUE(result["probe_seconds"].is_number());
  EXPECT_EQ(result["probe_error"].get<std::string>().rfind("Could not reach TWS or IB Gateway", 0), 0u);
  EXPECT_TRUE(result["ok"].get<bool>());
}

}  // namespace
}  // namespace orvik::app::window
