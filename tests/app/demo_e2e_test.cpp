// The demo program run by hand: it writes a paper profile, so it must never reach the
// investor's own settings, data folder or secret key, whatever the environment names.
#include <gtest/gtest.h>

#include <map>

#include "orvik_trader/files.h"
#include "orvik_trader/platform/platform.h"
#include "support/temp_dir.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Every file under `root` with its text.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().string()] = read_file_or_throw(entry.path());
  }
  return files;
}

class E2EDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The investor's machine: a live settings file the environment points at, and the
    // default places of the data folder and the secret key under the home folder.
    fs::create_directories(local_share);
    write_file_atomic(live_env, "IB_PORT=7496\nIB_ACCOUNT=U7654321\nALLOW_LIVE_TRADING=true\n");
    options.env = {{"HOME", home.string()},
                   {"XDG_DATA_HOME", local_share.string()},
                   {"ORVIK_TRADER_ENV", live_env.string()}};
    options.unset_env = {"ORVIK_TRADER_DATA", "LOCALAPPDATA", "SIVRA_ENV_FILE", "SIVRA_ALERT_RUNTIME"};
    options.working_dir = tmp.path();
    options.timeout = std::chrono::minutes(2);
    before = snapshot(home);
  }
  platform::ChildResult demo(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(ORVIK_BINARY_DIR) + "/tools/orvik_demo/orvik_demo");
    return platform::run_child(args, options);
  }

  test::TempDir tmp{"orvik-demo"};
  fs::path home = tmp / "home";
  fs::path local_share = home / ".local" / "share";
  fs::path live_env = home / "live.env";
  platform::ChildOptions options;
  std::map<std::string, std::string> before;
};

TEST_F(E2EDemo, RefusesToRunWithoutAScratchFolder) {
  write_file_atomic(tmp / "used" / "notes.txt", "mine");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;  // on standard output for the help, else on standard error
  };
  for (const Case& c : std::vector<Case>{
           {{}, 2, "--data-dir"},
           {{"--help"}, 0, "--data-dir"},
           {{"--data-dir"}, 2, "--data-dir"},
           {{"--data-dir", (local_share / "OrvikTrader").string()}, 2, "is the Orvik Trader data folder"},
           {{"--data-dir", "used"}, 2, "is not a new or empty folder"},
           {{"--data-dir", live_env.string()}, 2, "is not a new or empty folder"},
       }) {
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args.back());
    const platform::ChildResult r = demo(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.stdout_text << r.stderr_text;
    EXPECT_NE((c.status == 0 ? r.stdout_text : r.stderr_text).find(c.said), std::string::npos)
        << r.stdout_text << r.stderr_text;
    if (c.status != 0) {
      EXPECT_EQ(r.stdout_text, "");
    }
    EXPECT_EQ(snapshot(home), before);
  }
  EXPECT_EQ(read_file_or_throw(tmp / "used" / "notes.txt"), "mine");
}

TEST_F(E2EDemo, KeepsSettingsAndSecretKeyInsideTheScratchFolder) {
  // Named relative to the working folder, as a person types it.
  const platform::ChildResult r = demo({"--data-dir", "scratch"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(snapshot(home), before);

  const fs::path scratch = tmp / "scratch";
  const std::string settings = read_file_or_throw(scratch / "config" / "orvik.env");
  EXPECT_NE(settings.find("DU1234567"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("demo-key-not-a-real-one"), std::string::npos);  // protected by the demo's own key
  EXPECT_TRUE(fs::is_regular_file(scratch / "local-share" / "OrvikTrader-secrets" / "user.key"));
  EXPECT_NE(r.stdout_text.find("Settings file " + (scratch / "config" / "orvik.env").string()), std::string::npos)
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("FMP_API_KEY (read back)    set, value hidden"), std::string::npos) << r.stdout_text;
}

}  // namespace
}  // namespace orvik
