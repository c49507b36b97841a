/*
 * Checks the user's pause and flatten switches through the JSON file that holds them. A test
 * either writes that file by hand and asks what it means, or presses a switch through the module
 * and reads back the flags, the banner text and the stored keys. The two failure tests make the
 * file impossible to write and check that the caller hears of it. Expected times are exact text,
 * so they hold only while the module sees 2026-10-08 13:35:28 Eastern.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "live/alerts_fixture.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/user_controls.h"

namespace orvik::test {
namespace {

namespace uc = orvik::live::user_controls;

using UserControlsTest = AlertsTest;

TEST_F(UserControlsTest, WithoutAFileNothingIsPausedOrArmed) {
  EXPECT_EQ(uc::control_path(), state_dir() / "user_controls.json");
  EXPECT_FALSE(uc::entries_paused());
  EXPECT_FALSE(uc::flatten_requested());
  EXPECT_EQ(uc::summary_line(), "");
  EXPECT_TRUE(uc::read_controls().empty());
}

// What the stored values mean: only a JSON true arms a FLATTEN, only a JSON false (or no
// key) lets entries run.
TEST_F(UserControlsTest, StoredValuesTable) {
  // The two flags fail in opposite directions: a doubtful value such as 0, null or "false" pauses
  // entries, while a doubtful value never arms a flatten. A file that is empty, cut short or not
  // an object counts as doubtful for both.
  struct Case {
    const char* file;
    bool paused;
    bool armed;
  } cases[] = {
      {R"({"entries_paused": false, "flatten_requested": false})", false, false},
      {R"({"entries_paused": true, "flatten_requested": true})", true, true},
      {R"({"entries_paused": "false", "flatten_requested": "false"})", true, false},
      {R"({"entries_paused": "true", "flatten_requested": "true"})", true, false},
      {R"({"entries_paused": 0, "flatten_requested": 1})", true, false},
      {R"({"entries_paused": null, "flatten_requested": null})", true, false},
      {R"({"pause_reason": "x"})", false, false},
      {R"([1, 2])", true, false},
      {R"({"entries_paused": fal)", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so an answer remembered from the case before would fail
    // here.
    put(uc::control_path(), c.file);
    EXPECT_EQ(uc::entries_paused(), c.paused) << c.file;
    EXPECT_EQ(uc::flatten_requested(), c.armed) << c.file;
    EXPECT_EQ(uc::flatten_request_info()["requested"], c.armed) << c.file;
  }
}

TEST_F(UserControlsTest, UnreadableFileShowsTheBannerAndResumeStartsAfresh) {
  // This is valid JSON but not an object, so parsing alone does not make a controls file readable.
  put(uc::control_path(), "[1, 2]");
  EXPECT_EQ(uc::summary_line(),
            "USER CONTROLS FILE UNREADABLE \u2014 treating as STOP TRADING (no new entries). Press "
            "RESUME to rewrite it.");
  uc::resume_entries();
  json f = read_json(uc::control_path());
  std::vector<std::string> keys;
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  // The full key list shows that a resume from an unreadable file writes its own keys and adds
  // neither a paused_at nor any flatten key.
  EXPECT_EQ(keys, (std::vector<std::string>{"entries_paused", "pause_reason", "paused_by",
                                            "resumed_at", "updated_at"}));
  EXPECT_EQ(f["resumed_at"], "2026-10-08 13:35:28 ET");
  EXPECT_FALSE(uc::entries_paused());
}

TEST_F(UserControlsTest, PauseAndResume) {
  uc::pause_entries();
  EXPECT_TRUE(uc::entries_paused());
  EXPECT_EQ(uc::pause_reason(), "STOP TRADING pressed in Orvik Trader");
  EXPECT_EQ(uc::paused_since(), "2026-10-08 13:35:28 ET");
  EXPECT_EQ(uc::summary_line(),
            "STOP TRADING active since 2026-10-08 13:35:28 ET \u2014 no new positions; open "
            "positions still managed");
  uc::resume_entries("runner");
  EXPECT_FALSE(uc::entries_paused());
  EXPECT_EQ(uc::pause_reason(), "");
  // After a resume, paused_by names whoever resumed, not whoever paused.
  EXPECT_EQ(uc::read_controls()["paused_by"], "runner");
}

// A flatten request sets both switches and a cancel takes back just one of them. Entries stay
// paused, with the flatten as their reason, until a separate resume.
TEST_F(UserControlsTest, FlattenThenCancelLeavesEntriesPaused) {
  uc::request_flatten("user (Orvik Trader FLATTEN button)");
  EXPECT_TRUE(uc::flatten_requested());
  EXPECT_EQ(uc::summary_line(),
            "FLATTEN ARMED (requested 2026-10-08 13:35:28 ET) \u2014 will close all positions at "
            "market in the next regular session; STOP TRADING active since 2026-10-08 13:35:28 ET "
            "\u2014 no new positions; open positions still managed");
  uc::cancel_flatten();
  EXPECT_FALSE(uc::flatten_requested());
  EXPECT_TRUE(uc::entries_paused());
  EXPECT_EQ(uc::pause_reason(), "FLATTEN requested");
  EXPECT_EQ(uc::summary_line().rfind("STOP TRADING active since", 0), 0u);
  EXPECT_EQ(uc::read_controls()["flatten_by"], "user");
}

TEST_F(UserControlsTest, ClearKeepsTheResultAndUnknownKeys) {
  put(uc::control_path(), R"({"window_note": "kept", "flatten_requested": true})");
  uc::clear_flatten();
  json f = uc::read_controls();
  EXPECT_EQ(f["window_note"], "kept");
  // Clearing without a result stores an empty object rather than leaving the key out; the second
  // clear then replaces it.
  EXPECT_EQ(f["flatten_last_result"], json::object());
  EXPECT_EQ(f["flatten_requested"], false);
  uc::clear_flatten(json{{"sold", 3}});
  json info = uc::flatten_request_info();
  EXPECT_EQ(info["last_result"], json({{"sold", 3}}));
  EXPECT_EQ(info["requested"], false);
}

TEST_F(UserControlsTest, OverridePathWithHomeFolder) {
  env_set("ORVIK_USER_CONTROLS", "  /tmp/x/controls.json ");
  EXPECT_EQ(uc::control_path(), std::filesystem::path("/tmp/x/controls.json"));
  // HOME points into the scratch folder before the tilde path is used, so the expansion does not
  // depend on the real home folder.
  env_set("HOME", scratch().string());
  env_set("ORVIK_USER_CONTROLS", "~/c.json");
  auto p = uc::control_path();
  EXPECT_EQ(p.filename(), "c.json");
  EXPECT_EQ(p.string().find('~'), std::string::npos);
}

TEST_F(UserControlsTest, UnwritableFolderFailsWithTheNotPersistedErrorAndKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  uc::pause_entries();
  // The old bytes are kept for the last check: a failed write must not truncate or alter the file
  // already there.
  std::string before = slurp(uc::control_path());
  ::chmod(state_dir().c_str(), 0555);
  try {
    uc::resume_entries();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    std::string text = e.what();
    // A find from position 0 that must return 0 is a prefix test; the rest of the message is left
    // open. The failed expectation does not return, so the folder still gets its write permission
    // back below.
    EXPECT_EQ(text.rfind("user_controls.json was NOT persisted ({'entries_paused': False, ", 0), 0u) << text;
  }
  ::chmod(state_dir().c_str(), 0755);
  EXPECT_EQ(slurp(uc::control_path()), before);
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

TEST_F(UserControlsTest, FolderThatCannotBeMadeFailsWithTheNotPersistedError) {
  // A regular file stands where the parent folder should be. Unlike a read-only folder this stops
  // root as well, so the test needs no skip.
  put(scratch() / "plain-file", "x");
  env_set("ORVIK_USER_CONTROLS", (scratch() / "plain-file" / "user_controls.json").string());
  try {
    live::user_controls::pause_entries("why", "me");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("user_controls.json was NOT persisted ({'entries_paused': True, "
                                          "'pause_reason': 'why', 'paused_by': 'me', 'paused_at': '2026-10-08 "
                                          "13:35:28 ET'}): ",
                                          0),
              0u)
        << e.what();
  }
}

}  // namespace
}  // namespace orvik::test
