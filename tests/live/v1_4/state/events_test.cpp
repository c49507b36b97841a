#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "support/temp_dir.h"

namespace orvik::live {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

SysTime at(int h, int m, int s) {
  return from_eastern(date::local_days{date::year{2026} / 6 / 4} + std::chrono::hours(h) +
                      std::chrono::minutes(m) + std::chrono::seconds(s));
}

class V14Events : public ::testing::Test {
 protected:
  void SetUp() override {
    config.paths.gui_events_path = tmp / "state" / "logs" / "gui_events.jsonl";
    set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      dispatched.push_back({std::string(t), std::string(m), p});
    });
  }
  void TearDown() override { set_event_dispatcher({}); }
  struct Sent {
    std::string type, message;
    json payload;
  };
  test::TempDir tmp{"orvik-events"};
  V13Config config;
  SimulatedClock clock{at(15, 55, 0)};
  std::vector<Sent> dispatched;
};

TEST_F(V14Events, OneLinePerEventInTheLogLayout) {
  emit_event(config, clock, "price_update", "AAPL ref 12.50",
             json{{"symbol", "AAPL"}, {"reference_price", event_value(decimal_from("12.50"))}, {"note", "caf\xc3\xa9"}});
  clock.advance(Seconds(1.25));
  emit_event(config, clock, "heartbeat", "alive");
  const std::string text = read_file_or_throw(config.paths.gui_events_path);
  EXPECT_EQ(text,
            "{\"timestamp\": \"2026-06-04T15:55:00-04:00\", \"event_type\": \"price_update\", \"message\": \"AAPL "
            "ref 12.50\", \"symbol\": \"AAPL\", \"reference_price\": \"12.50\", \"note\": \"caf\\u00e9\"}\n"
            "{\"timestamp\": \"2026-06-04T15:55:01.250000-04:00\", \"event_type\": \"heartbeat\", \"message\": "
            "\"alive\"}\n");
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(dispatched[0].type, "price_update");
  EXPECT_EQ(dispatched[0].payload.dump(),
            R"({"timestamp":"2026-06-04T15:55:00-04:00","symbol":"AAPL","reference_price":"12.50","note":"café"})");
}

TEST_F(V14Events, AnEventAfterATornLastLineStartsALineOfItsOwn) {
  // A writer killed inside its append left half a line; the log's complete lines stay as they were.
  const std::string whole = "{\"timestamp\": \"t\", \"event_type\": \"heartbeat\", \"message\": \"alive\"}\n";
  const std::string torn = "{\"timestamp\": \"t\", \"event_ty";
  write_file_atomic(config.paths.gui_events_path, whole + torn);
  emit_event(config, clock, "heartbeat", "after");
  const std::string text = read_file_or_throw(config.paths.gui_events_path);
  ASSERT_THAT(text, ::testing::StartsWith(whole + torn + "\n"));
  EXPECT_EQ(parse_json(text.substr(whole.size() + torn.size() + 1))["message"], "after");
  // A log that ends in a line end gets no blank line.
  emit_event(config, clock, "heartbeat", "next");
  EXPECT_THAT(read_file_or_throw(config.paths.gui_events_path),
              ::testing::EndsWith("\"message\": \"after\"}\n{\"timestamp\": \"2026-06-04T15:55:00-04:00\", "
                                  "\"event_type\": \"heartbeat\", \"message\": \"next\"}\n"));
}

TEST_F(V14Events, UnwritableLogIsReportedAndTheEventStillDispatched) {
  // A folder where the log file should be.
  fs::create_directories(config.paths.gui_events_path);
  testing::internal::CaptureStderr();
  emit_important_alert(config, clock, "NO STOP on AAPL", "NO STOP: AAPL");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("!!! GUI EVENT LOG WRITE FAILED: "));
  EXPECT_THAT(err, HasSubstr("this event was NOT persisted: risk_alert — NO STOP on AAPL"));
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].payload["alert_level"], "important");
  EXPECT_EQ(dispatched[0].payload["alert_subject"], "NO STOP: AAPL");
}

// The log's folder cannot be made: the line names that, not the "No such file" the open then
// meets. A link to nowhere stands in for the folder (root gets no further than anyone else);
// a read-only parent is the everyday case, which root would write through.
TEST_F(V14Events, ALogFolderThatCannotBeMadeIsTheCauseNamed) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& folder)> block;  // false: cannot be set up here
    const char* cause;
  };
  const Case cases[] = {
      {"LinkToNowhere",
       [&](const fs::path& folder) {
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink(tmp.path() / "gone" / "logs", folder);
         return true;
       },
       "File exists"},
      {"ReadOnlyParent",
       [&](const fs::path& folder) {
         if (::geteuid() == 0) return false;
         fs::create_directories(folder.parent_path());
         fs::permissions(folder.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         return true;
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = tmp / c.name / "logs";
    config.paths.gui_events_path = folder / "gui_events.jsonl";
    if (!c.block(folder)) continue;
    testing::internal::CaptureStderr();
    emit_event(config, clock, "stop_check", "placed");
    const std::string err = testing::internal::GetCapturedStderr();
    fs::permissions(folder.parent_path(), fs::perms::owner_all, fs::perm_options::add);
    EXPECT_THAT(err, HasSubstr("!!! GUI EVENT LOG WRITE FAILED: cannot create folder '" + folder.string() +
                               "': [Errno "));
    EXPECT_THAT(err, HasSubstr(c.cause));
    EXPECT_THAT(err, Not(HasSubstr("No such file or directory")));
  }
}

TEST_F(V14Events, AFailingDispatcherNeverReachesTheCaller) {
  set_event_dispatcher([](std::string_view, std::string_view, const json&) { throw std::runtime_error("smtp"); });
  EXPECT_NO_THROW(emit_event(config, clock, "decision", "x"));
  EXPECT_TRUE(fs::exists(config.paths.gui_events_path));
}

}  // namespace
}  // namespace orvik::live
