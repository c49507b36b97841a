#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "orvik_trader/error.h"
#include "orvik_trader/platform/platform.h"
#include "support/temp_dir.h"

namespace orvik::platform {
namespace {

using namespace std::chrono_literals;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) old_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  test::TempDir temp_{"orvik-locks-test"};
  fs::path dir_ = temp_.path();
  std::optional<std::string> old_runtime_;
};

TEST_F(LockTest, FileLockExcludesASecondHolderUntilReleased) {
  fs::path target = dir_ / "runtime.json";
  EXPECT_EQ(lock_path_for(target), dir_ / "runtime.json.lock");
  {
    FileLock first(lock_path_for(target));
    try {
      FileLock second(lock_path_for(target), 100ms);
      FAIL() << "second lock taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "LockTimeout");
    }
  }
  FileLock again(lock_path_for(target), 100ms);
}

TEST_F(LockTest, FileLockWaitsForAnotherProcess) {
  fs::path lock = dir_ / "risk.lock";
  // The child holds the lock from its byte on `held` until the parent's byte on `release`.
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 1;
    {
      FileLock mine(lock, 10s);
      if (::write(held[1], &c, 1) != 1) ::_exit(2);
      if (::read(release[0], &c, 1) != 1) ::_exit(3);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  try {
    FileLock(lock, 50ms);
    ADD_FAILURE() << "taken while the other process holds it";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "LockTimeout");
  }
  ASSERT_EQ(::write(release[1], &c, 1), 1);
  {
    FileLock mine(lock, 10s);  // taken once it lets go
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

TEST_F(LockTest, FileLockOnAnUncreatableFileIsAnOSError) {
  try {
    FileLock bad(dir_ / "absent" / "x.lock", 10ms);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
  }
}

TEST_F(LockTest, SingleInstanceHeldOnceAndSeenByOthers) {
  const std::string name = "OrvikTrader_GUI___home_ann_OrvikTrader/data";
  EXPECT_FALSE(instance_running(name));
  {
    SingleInstance first(name);
    EXPECT_TRUE(first.held());
    SingleInstance second(name);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.busy());
    EXPECT_EQ(second.error(), "");
    EXPECT_TRUE(instance_running(name));
    EXPECT_FALSE(instance_running("OrvikTrader_LOOP__other"));
  }
  EXPECT_FALSE(instance_running(name));
  SingleInstance later(name);
  EXPECT_TRUE(later.held());

  EXPECT_EQ(named_lock_dir(), dir_ / "orvik-locks");
  struct stat st {};
  ASSERT_EQ(::stat(named_lock_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The name's "/" does not reach the file system as a folder.
  EXPECT_TRUE(fs::exists(named_lock_dir() / "OrvikTrader_GUI___home_ann_OrvikTrader_data.lock"));
}

// A lock that cannot be made says why and is never mistaken for one held elsewhere.
TEST_F(LockTest, SingleInstanceThatCannotBeMadeSaysWhy) {
  const fs::path blocker = dir_ / "orvik-locks";
  { std::ofstream(blocker) << "a file where the lock folder belongs"; }
  SingleInstance lock("OrvikTrader_GUI__x");
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(lock.busy());
  EXPECT_NE(lock.error().find(blocker.string()), std::string::npos) << lock.error();
}

TEST_F(LockTest, SingleInstanceSeenFromAChildProcess) {
  const std::string name = "OrvikTrader_LOOP__x";
  SingleInstance held(name);
  ASSERT_TRUE(held.held());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SingleInstance other(name);
    ::_exit(!other.held() && instance_running(name) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace orvik::platform
