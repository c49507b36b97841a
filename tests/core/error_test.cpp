/*
 * Checks how a chain of nested exceptions is turned into one line of text, outermost first, and
 * how a predicate is run along that chain.
 */
#include "orvik_trader/error.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(Error, DescribeWalksNestedCauses) {
  try {
    try {
      throw std::runtime_error("socket closed");
    } catch (...) {
      // This has to run inside the handler, because throw_with_nested takes the exception being
      // handled as the cause.
      std::throw_with_nested(ConfigError("could not read the settings"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(describe(e), "ConfigError: could not read the settings <- RuntimeError: socket closed");
    EXPECT_TRUE(any_in_chain(e, [](const std::exception& x) { return error_kind(x) == "RuntimeError"; }));
    EXPECT_FALSE(any_in_chain(e, [](const std::exception& x) { return error_kind(x) == "OSError"; }));
  }
}

// A cause that the outer text already quotes is said once; one it does not quote stays.
TEST(Error, DescribeOnceLeavesOutACauseTheOuterTextQuotes) {
  // The exception_ptr keeps the whole chain alive after the handlers have ended.
  std::exception_ptr p;
  try {
    try {
      try {
        throw std::runtime_error("connect failed: Connection refused");
      } catch (...) {
        std::throw_with_nested(ConfigError("Could not reach the platform."));
      }
    } catch (...) {
      std::throw_with_nested(ValueError("The check failed. Original error: Could not reach the platform."));
    }
  } catch (...) {
    p = std::current_exception();
  }
  // Only the quoted middle link goes; the walk continues past it, so the root cause is still
  // reported.
  EXPECT_EQ(describe_once(p),
            "ValueError: The check failed. Original error: Could not reach the platform. <- RuntimeError: connect "
            "failed: Connection refused");
  EXPECT_NE(describe(p).find("<- ConfigError: Could not reach the platform."), std::string::npos);
}

TEST(Error, DescribeOfCapturedNonStandardException) {
  std::exception_ptr p;
  try {
    throw 42;
  } catch (...) {
    p = std::current_exception();
  }
  // An int has no what() text to read, so a fixed text stands in for it.
  EXPECT_EQ(describe(p), "Exception: unknown failure");
}

}  // namespace
}  // namespace orvik
