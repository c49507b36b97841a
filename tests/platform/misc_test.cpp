#include <csignal>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvik_trader/platform/platform.h"
#include "support/temp_dir.h"

namespace orvik::platform {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(KnownFolders, FollowXdgWithHomeFallbacks) {
  test::TempDir temp("orvik-home");
  fs::path home = temp.path();
  EnvGuard h("HOME"), data("XDG_DATA_HOME"), config("XDG_CONFIG_HOME"), desk("XDG_DESKTOP_DIR"),
      docs("XDG_DOCUMENTS_DIR");
  h.set(home.string());
  data.unset();
  config.unset();
  desk.unset();
  docs.unset();
  EXPECT_EQ(home_dir(), home);
  EXPECT_EQ(local_app_data(), home / ".local" / "share");
  EXPECT_EQ(desktop_dir(), home / "Desktop");
  EXPECT_EQ(documents_dir(), home / "Documents");

  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
         "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
  EXPECT_EQ(desktop_dir(), home / "Schreibtisch");
  EXPECT_EQ(documents_dir(), fs::path("/srv/docs"));

  data.set("relative/ignored");
  EXPECT_EQ(local_app_data(), home / ".local" / "share");
  data.set("/data/xdg");
  EXPECT_EQ(local_app_data(), fs::path("/data/xdg"));
}

TEST(OwnExecutable, IsThisTestProgram) {
  fs::path self = own_executable();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename(), "test_platform");
}

TEST(KeepAwake, LogsTheNoOpRequest) {
  std::vector<std::string> log;
  { KeepAwake hold([&](const std::string& line) { log.push_back(line); }); }
  EXPECT_EQ(log, std::vector<std::string>{"keep-awake requested (no-op on this platform)"});
  KeepAwake silent;  // no log given
}

TEST(CrashDump, FatalSignalWritesARecordThenEndsTheProcess) {
  test::TempDir temp("orvik-crash");
  fs::path file = temp / "crash-runner.log";
  {
    std::ofstream(file) << "--- runner started ---\n";
  }
  EXPECT_EXIT(
      {
        install_crash_dump(file);
        std::raise(SIGABRT);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_THAT(text.str(), ::testing::StartsWith("--- runner started ---\n"));  // appended, not replaced
  EXPECT_THAT(text.str(), ::testing::HasSubstr("SIGABRT"));
  EXPECT_THAT(text.str(), ::testing::HasSubstr("--- end of native fault dump ---"));
}

}  // namespace
}  // namespace orvik::platform
