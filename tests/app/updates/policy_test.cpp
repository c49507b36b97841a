#include "orvik_trader/app/updates/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::app::updates {
namespace {

using namespace ::testing;

class UpdatePolicy : public orvik::test::DataFolderTest {
 protected:
  // The freeze file's place is resolved once per process; each test has its own data folder.
  void SetUp() override {
    DataFolderTest::SetUp();
    live::_reset_remote_control_for_tests();
  }
  std::vector<std::string> lines;
  SimulatedClock clock{date::sys_days(date::year{2026} / 3 / 2) + std::chrono::hours(15)};

  PolicyResult apply(const json& manifest, const std::string& today = "2026-03-02") {
    return apply_policy(Manifest::from_json(manifest),
                        [this](std::string_view l) { lines.emplace_back(l); },
                        PolicyOptions{.account = "DU123", .today_iso = today,
                                      .current_version = "0.2.10", .clock = &clock});
  }
  json control() { return parse_json(read_file_or_throw(bot_control_file())); }
  void admin_stop() {
    freeze_file_control().set(true, "DU123", "STOP e-mail from admin@example.com");
  }
};

TEST_F(UpdatePolicy, AFreezeIsSetAndLaterLiftedOnlyWhenItIsItsOwn) {
  const PolicyResult frozen = apply(json{{"kill_switch", "FREEZE"}, {"kill_message", "bad build"}});
  EXPECT_TRUE(frozen.frozen);
  EXPECT_EQ(frozen.reason, "KILL SWITCH (Orvik service): bad build");
  EXPECT_EQ(control()["frozen"], true);
  EXPECT_EQ(control()["account"], "DU123");
  EXPECT_THAT(lines, ElementsAre(HasSubstr("bot FROZEN")));

  const PolicyResult cleared = apply(json{{"kill_switch", false}});
  EXPECT_TRUE(cleared.unfrozen);
  EXPECT_EQ(control()["frozen"], false);
  EXPECT_EQ(control()["reason"], "kill switch cleared by the Orvik service");

  // An administrator's STOP is neither touched by a freeze nor lifted by a clear.
  admin_stop();
  const std::string before = read_file_or_throw(bot_control_file());
  EXPECT_FALSE(apply(json{{"kill_switch", true}}).frozen);
  EXPECT_FALSE(apply(json{{"kill_switch", ""}}).unfrozen);
  EXPECT_EQ(read_file_or_throw(bot_control_file()), before);
}

TEST_F(UpdatePolicy, EntriesOffIsAnnouncedOncePerEasternDay) {
  struct Case {
    json manifest;
    const char* reason;
  };
  for (const Case& c :
       {Case{json{{"kill_switch", "entries_off"}},
             "KILL SWITCH (Orvik service) (entries only): no new entries today"},
        Case{json{{"min_version", "0.2.11"}},
             "UPDATE REQUIRED: this version (0.2.10) is below the minimum 0.2.11; no new entries "
             "until the update is applied (existing positions keep being managed)."}}) {
    lines.clear();
    live::_write_runtime(json{{"update_policy_notice_date", ""}});
    const PolicyResult first = apply(c.manifest);
    const PolicyResult second = apply(c.manifest);
    EXPECT_TRUE(first.entries_off && second.entries_off);
    EXPECT_EQ(first.reason, c.reason);
    EXPECT_THAT(lines, ElementsAre(std::string("UPDATE POLICY: ") + c.reason));
    apply(c.manifest, "2026-03-03");
    EXPECT_EQ(lines.size(), 2u);
  }
  EXPECT_FALSE(apply(json{{"min_version", "0.2.10"}}).entries_off);
  EXPECT_FALSE(fs::exists(bot_control_file()));
}

TEST_F(UpdatePolicy, AFreezeThatCannotBeWrittenFailsThePolicy) {
  env_set("SIVRA_BOT_CONTROL", (data() / "no-such" / "file").string());
  fs::create_directories(data());
  write_file_atomic(data() / "no-such", "a file where a folder must be");
  EXPECT_THROW(apply(json{{"kill_switch", "freeze"}}), Error);
}

TEST_F(UpdatePolicy, RunnerReasonFollowsTheLastFetchedManifest) {
  EXPECT_EQ(entries_off_reason("0.2.10"), "");
  live::_write_runtime(json{{"last_update_kill_switch", ""}, {"last_update_min_version", "0.3"}});
  EXPECT_EQ(entries_off_reason("0.2.10"),
            "this version (0.2.10) is below the minimum the Orvik service requires (0.3) - "
            "restart Orvik Trader to install the update");
  EXPECT_EQ(entries_off_reason("0.3.0"), "");
}

}  // namespace
}  // namespace orvik::app::updates
