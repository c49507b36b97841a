#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "orvik_trader/app/runner/entry_clamps.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "support/data_folder.h"

namespace orvik::app::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

SysTime eastern_at(int y, unsigned mo, unsigned d, int h, int mi) {
  return from_eastern(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}

struct Event {
  std::string type, message;
  json payload;
};

// A week folder with an active watchlist and zones; Saturday 6 June 2026 10:00 Eastern, so
// the materials must come from Friday 5 June.
class EntryClampsTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    reset_entry_clamp_memory_for_tests();
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      events.push_back({std::string(t), std::string(m), p});
    });
    week = data() / "weeks" / "June 1, 2026 week V1.3";
    fs::create_directories(week);
    live::V13ConfigOptions o;
    o.paths.watchlist = week / "01_active_watchlist" / "paper_trade_watchlist_active_STRICT.csv";
    config = live::make_v13_config(week, live::V1Limits{}, o);
    write_file_atomic(config.paths.watchlist_path, "ticker\nAAPL\n");
    fs::create_directories(config.paths.zones_dir);
  }
  void TearDown() override {
    live::set_event_dispatcher({});
    reset_entry_clamp_memory_for_tests();
    DataFolderTest::TearDown();
  }
  live::V13Config with_entries(std::int64_t n) const {
    live::V13Config c = config;
    c.limits.max_new_entries_per_day = n;
    return c;
  }
  void build_record(const std::string& text) { write_file_atomic(week / "weekly_build_meta.json", text); }
  std::string runtime_text(const char* key) {
    const json facts = live::read_runtime();
    return facts.contains(key) && facts[key].is_string() ? facts[key].get<std::string>() : "";
  }
  void clear() {
    events.clear();
    lines.clear();
  }

  fs::path week;
  live::V13Config config;
  SimulatedClock clock{eastern_at(2026, 6, 6, 10, 0)};
  std::vector<Event> events;
  std::vector<std::string> lines;
  Status status = [this](std::string_view l) { lines.emplace_back(l); };
};

// ---- the plain clamp

TEST_F(EntryClampsTest, ThePlainClampLowersOnlyTheNewEntries) {
  const live::V13Config clamped = _clamp_new_entries_to_zero(with_entries(4));
  EXPECT_EQ(clamped.limits.max_new_entries_per_day, 0);
  live::V13Config expected = with_entries(0);
  EXPECT_EQ(clamped, expected);  // exits, stops, trims: every other field as it was
  EXPECT_EQ(_clamp_new_entries_to_zero(with_entries(0)), with_entries(0));
}

// ---- the stale-materials clamp

struct StaleCase {
  const char* name;
  std::optional<std::string> record;  // weekly_build_meta.json
  bool clamped;
};

TEST_F(EntryClampsTest, StaleMaterialsClampEntriesAndAlertOncePerDay) {
  const std::vector<StaleCase> cases = {
      {"current week", R"({"as_of": "2026-06-05"})", false},
      {"a week older", R"({"as_of": "2026-05-29"})", true},
      // Materials nobody could verify hold new entries back too.
      {"unreadable record", "{not json", true},
      {"stamp of another kind", R"({"as_of": 20260605})", true},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.record) build_record(*c.record);
    live::_write_runtime(json{{std::string(STALE_MATERIALS_ALERT_DAY_KEY), "2026-06-05"}});
    clear();
    RunnerOptions options;
    const live::V13Config out = _clamp_if_materials_still_stale(options, with_entries(4), status, "wake", clock);
    if (!c.clamped) {
      EXPECT_EQ(out, with_entries(4));
      EXPECT_EQ(options.max_new_entries, 4);
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(runtime_text("stale_materials_alert_day"), "2026-06-05");
      continue;
    }
    EXPECT_EQ(out, with_entries(0));
    EXPECT_EQ(options.max_new_entries, 0);  // every configuration built later in this wake
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "V1.4 wake: this week's watchlist/zones are NOT available \xe2\x80\x94 NO NEW POSITIONS this session; "
              "open positions keep their stops and are still managed.");
    EXPECT_EQ(runtime_text("stale_materials_alert_day"), "2026-06-06");
    std::size_t alerts = 0;
    for (const Event& e : events) {
      if (e.type != "risk_alert" || e.message.rfind("This week's watchlist could not be downloaded", 0) != 0) continue;
      ++alerts;
      EXPECT_EQ(e.payload.value("alert_level", ""), "important");
    }
    EXPECT_EQ(alerts, 1u);

    // A later wake the same day: the status again, the alert not.
    clear();
    _clamp_if_materials_still_stale(options, with_entries(4), status, "session", clock);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith("V1.4 session: this week's watchlist/zones are NOT available"));
    for (const Event& e : events) EXPECT_NE(e.message.rfind("This week's watchlist could not be downloaded", 0), 0u);
  }
}

TEST_F(EntryClampsTest, MissingMaterialsAlertAgainOnTheNextDay) {
  fs::remove(config.paths.watchlist_path);
  RunnerOptions options;
  _clamp_if_materials_still_stale(options, with_entries(4), status, "wake", clock);
  clock.set(eastern_at(2026, 6, 7, 10, 0));
  _clamp_if_materials_still_stale(options, with_entries(4), status, "wake", clock);
  std::size_t alerts = 0;
  for (const Event& e : events)
    if (e.message.rfind("This week's watchlist could not be downloaded", 0) == 0) ++alerts;
  EXPECT_EQ(alerts, 2u);
  EXPECT_EQ(runtime_text("stale_materials_alert_day"), "2026-06-07");
}

// ---- the pause clamp

enum class Controls { Missing, Resumed, Paused, FlattenArmed, Unreadable };

struct PauseCase {
  const char* name;
  Controls controls;
  std::int64_t entries_before;
  bool announce;
  bool clamped;
  bool announced;
};

TEST_F(EntryClampsTest, PauseClampFollowsTheInvestorsControls) {
  const std::vector<PauseCase> cases = {
      {"no controls file", Controls::Missing, 4, true, false, false},
      {"resumed", Controls::Resumed, 4, true, false, false},
      {"STOP TRADING, announced", Controls::Paused, 4, true, true, true},
      {"STOP TRADING, quiet", Controls::Paused, 4, false, true, false},
      {"STOP TRADING on a config already at 0", Controls::Paused, 0, true, true, false},
      {"FLATTEN armed", Controls::FlattenArmed, 4, true, true, true},
  };
  for (const PauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(live::user_controls::control_path());
    switch (c.controls) {
      case Controls::Missing:
        break;
      case Controls::Resumed:
        live::user_controls::pause_entries();
        live::user_controls::resume_entries();
        break;
      case Controls::Paused:
        live::user_controls::pause_entries();
        break;
      case Controls::FlattenArmed:
        live::user_controls::request_flatten();
        break;
      case Controls::Unreadable:
        write_file_atomic(live::user_controls::control_path(), "{\"entries_paused\": tru");
        break;
    }
    clear();
    const live::V13Config out = _apply_user_pause_clamp(with_entries(c.entries_before), status, c.announce, clock);
    EXPECT_EQ(out, with_entries(c.clamped ? 0 : c.entries_before));
    if (!c.announced) {
      EXPECT_TRUE(lines.empty());
      EXPECT_TRUE(events.empty());
      continue;
    }
    EXPECT_THAT(lines, ::testing::ElementsAre(StartsWith(
                           "V1.4 STOP TRADING is active (pressed in Orvik Trader) \xe2\x80\x94 NO NEW POSITIONS")));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "risk_alert");
    EXPECT_THAT(events[0].message, StartsWith("STOP TRADING is active (you pressed it in Orvik Trader)"));
    EXPECT_EQ(events[0].payload.value("alert_level", ""), "detail");
  }
}

// A garbage or empty controls file still keeps entries off, but says so: nobody pressed STOP
// TRADING. The investor is mailed once while it stays unreadable, and again after it was
// mended and broke anew.
TEST_F(EntryClampsTest, AnUnreadableControlsFileIsToldAsThatAndMailedOnce) {
  const fs::path path = live::user_controls::control_path();
  for (const char* text : {"{\"entries_paused\": tru", "", "[]"}) {
    SCOPED_TRACE(text);
    reset_entry_clamp_memory_for_tests();
    write_file_atomic(path, text);
    clear();
    for (int pass = 0; pass < 2; ++pass)
      EXPECT_EQ(_apply_user_pause_clamp(with_entries(4), status, true, clock), with_entries(0));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("V1.4 USER CONTROLS FILE UNREADABLE (" + path.string() +
                                     ") \xe2\x80\x94 treating it as STOP TRADING: NO NEW POSITIONS"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "risk_alert");
    EXPECT_THAT(events[0].message, StartsWith("USER CONTROLS FILE UNREADABLE: " + path.string()));
    EXPECT_THAT(events[0].message, HasSubstr("nobody pressed STOP TRADING"));
    EXPECT_EQ(events[0].payload.value("alert_level", ""), "important");
    for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("pressed in Orvik Trader)")));
  }
  // Mended by RESUME, broken again: a new episode, mailed again.
  live::user_controls::resume_entries();
  clear();
  EXPECT_EQ(_apply_user_pause_clamp(with_entries(4), status, true, clock), with_entries(4));
  write_file_atomic(path, "garbage");
  EXPECT_EQ(_apply_user_pause_clamp(with_entries(4), status, false, clock), with_entries(0));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(events.size(), 1u);
}

// ---- the update-policy clamp

struct PolicyStep {
  const char* name;
  SysTime at;
  const char* kill_switch;  // last fetched manifest
  const char* min_version;
  std::int64_t entries_before;
  bool clamped;
  bool announced;
};

TEST_F(EntryClampsTest, UpdatePolicyAnnouncesEachDayAndReasonOnce) {
  const SysTime sat = eastern_at(2026, 6, 6, 10, 0), sun = eastern_at(2026, 6, 7, 10, 0);
  const std::vector<PolicyStep> steps = {
      {"no reason", sat, "", "0.0.0", 4, false, false},
      {"kill switch", sat, "entries_off", "0.0.0", 4, true, true},
      {"same reason, same day", sat, "entries_off", "0.0.0", 4, true, false},
      {"new reason, same day", sat, "", "999.0.0", 4, true, true},
      {"config already at 0", sun, "", "999.0.0", 0, true, false},
      {"same reason, next day", sun, "", "999.0.0", 4, true, true},
      {"reason gone", sun, "", "0.0.0", 4, false, false},
  };
  for (const PolicyStep& s : steps) {
    SCOPED_TRACE(s.name);
    live::_write_runtime(json{{"last_update_kill_switch", s.kill_switch}, {"last_update_min_version", s.min_version}});
    clock.set(s.at);
    clear();
    const live::V13Config out = _apply_update_policy_clamp(with_entries(s.entries_before), status, clock);
    EXPECT_EQ(out, with_entries(s.clamped ? 0 : s.entries_before));
    if (!s.announced) {
      EXPECT_TRUE(lines.empty());
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("V1.4 UPDATE POLICY: entries OFF today ("));
    EXPECT_THAT(lines[0], HasSubstr(") - exits, stop work and the failsafe run normally."));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].message, StartsWith("Orvik service policy - "));
    EXPECT_THAT(events[0].message,
                HasSubstr(". No NEW positions today; your open positions keep being managed normally."));
    EXPECT_EQ(events[0].payload.value("alert_level", ""), "important");
  }
}

}  // namespace
}  // namespace orvik::app::runner
