/*
 * Checks how values set by the process, real environment variables and defaults read from a file
 * rank against each other. The overlay outlives a single test, so the fixture clears it before and
 * after each one.
 */
#include "orvik_trader/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvik {
namespace {

class EnvOverlay : public ::testing::Test {
 protected:
  void SetUp() override { env_reset_overlay(); }
  void TearDown() override {
    env_reset_overlay();
    ::unsetenv("ORVIK_ENV_TEST_REAL");
  }
};

TEST_F(EnvOverlay, RealEnvironmentWinsOverFileValues) {
  ::setenv("ORVIK_ENV_TEST_REAL", "4002", 1);
  EXPECT_FALSE(env_set_default("ORVIK_ENV_TEST_REAL", "7497"));
  EXPECT_EQ(env_get("ORVIK_ENV_TEST_REAL"), "4002");
}

TEST_F(EnvOverlay, FileValueIsAddedOnceAndNeverReachesTheRealEnvironment) {
  EXPECT_TRUE(env_set_default("ORVIK_ENV_TEST_FILE", "secret"));
  EXPECT_FALSE(env_set_default("ORVIK_ENV_TEST_FILE", "other"));
  EXPECT_EQ(env_get("ORVIK_ENV_TEST_FILE"), "secret");
  EXPECT_EQ(std::getenv("ORVIK_ENV_TEST_FILE"), nullptr);
}

TEST_F(EnvOverlay, ProcessSetOverridesAndUnsetHides) {
  ::setenv("ORVIK_ENV_TEST_REAL", "real", 1);
  // The real variable still holds "real" here, so this read shows the overlay being asked first.
  env_set("ORVIK_ENV_TEST_REAL", "mine");
  EXPECT_EQ(env_get("ORVIK_ENV_TEST_REAL"), "mine");
  env_unset("ORVIK_ENV_TEST_REAL");
  EXPECT_FALSE(env_get("ORVIK_ENV_TEST_REAL").has_value());
  // A name hidden by env_unset still refuses a file default, so an unset cannot be undone by
  // loading a file.
  EXPECT_FALSE(env_set_default("ORVIK_ENV_TEST_REAL", "file"));
}

TEST_F(EnvOverlay, EmptyVariableCountsAsSetButTrimmedReadIsNone) {
  ::setenv("ORVIK_ENV_TEST_REAL", "  ", 1);
  EXPECT_FALSE(env_set_default("ORVIK_ENV_TEST_REAL", "x"));
  EXPECT_EQ(env_get("ORVIK_ENV_TEST_REAL"), "  ");
  EXPECT_FALSE(env_get_trimmed("ORVIK_ENV_TEST_REAL").has_value());
}

}  // namespace
}  // namespace orvik
