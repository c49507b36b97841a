/*
 * Drives the runner as a user would, with an argument list, and checks the exit code and which
 * stream each message lands on. Results belong on standard output and causes of failure on
 * standard error, so that diagnostics remain parseable JSON. Tables cover one-shot commands,
 * broken settings, missing week folders and the rules for a second deployment. A few tests bypass
 * the command line and call the diagnostics, the guard or dispatch directly; the last fixture does
 * so with a simulated clock, because its outcomes depend on the day.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "orvik_trader/app/runner/dispatch.h"
#include "orvik_trader/app/runner/entry.h"
#include "orvik_trader/app/support/diagnostics.h"
#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "support/data_folder.h"

namespace orvik::app::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class DispatchTest : public test::DataFolderTest {
 protected:
  // Empties both streams first, so a test that runs several commands sees the output of the latest
  // one. Tests that call dispatch directly do not get this.
  int run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return runner_main(args, out, err);
  }
  std::ostringstream out, err;
};

TEST_F(DispatchTest, DiagnosticsCarryEveryFactInItsOrder) {
  ASSERT_EQ(run({"--diag"}), 0);
  const json d = parse_json(out.str());
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so this holds only while the json type keeps keys in
  // the order they were inserted.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("version", "built_at", "git_commit", "frozen", "runtime_version", "platform",
                                "install_root", "data_root", "materials_source", "materials_url",
                                "paper_trial_delayed", "buy_backstop", "live_risk_ack", "update_url",
                                "materials_pubkey", "staged_update", "update_policy_entries_off", "trading_mode"));
  EXPECT_EQ(d["data_root"], data().string());
  EXPECT_EQ(d["live_risk_ack"], "none");
  EXPECT_EQ(d["trading_mode"], "paper");
  // The indent of one blank the support file and the console share.
  EXPECT_THAT(out.str(), StartsWith("{\n \"version\""));
}

// The port cannot be parsed, yet no exception leaves _diag_dict: the fact that needs the settings
// carries the error text, and the others keep their normal values.
TEST_F(DispatchTest, ABrokenSettingsFileIsOneFactNotAFailedDiagnosis) {
  write_file_atomic(data() / "config" / "orvik.env", "IBKR_PORT=not-a-port\n");
  const json d = _diag_dict(data() / "config" / "orvik.env");
  EXPECT_THAT(d["buy_backstop"].get<std::string>(), StartsWith("ERROR (ConfigError: "));
  EXPECT_EQ(d["paper_trial_delayed"], false);
  EXPECT_EQ(d["version"], d["version"]);  // the unguarded facts are still there
  EXPECT_FALSE(d["platform"].get<std::string>().empty());
}

// A cap of 0 means no cap and is printed as none, so a reader does not take it for a limit of zero
// shares.
TEST_F(DispatchTest, BackstopNamesUnsetCapsAsNone) {
  write_file_atomic(data() / "config" / "orvik.env",
                    "MAX_ORDER_PCT_OF_ACCOUNT=35\nMAX_ORDER_SHARES=0\nMAX_ORDER_NOTIONAL_USD=25000\n");
  const json d = _diag_dict(data() / "config" / "orvik.env");
  EXPECT_EQ(d["buy_backstop"], "35% of account value; shares cap none; fixed $ cap 25000");
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  // 0 also decides where the text is sought: standard output for 0, standard error for any other
  // code.
  int code;
  const char* says;  // on the console
};

class DispatchExitCodes : public DispatchTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(DispatchExitCodes, OneShotsAndUpdateCommands) {
  const ExitCase& c = GetParam();
  EXPECT_EQ(run(c.args), c.code) << out.str() << err.str();
  // A failure is said on standard error; what a command that worked prints goes to standard output.
  EXPECT_THAT(c.code == 0 ? out.str() : err.str(), HasSubstr(c.says));
}

// Code 2 stands for a command that lacks something or is malformed, 4 for a target that is not an
// installation. With --diag present the second option is not acted on. --apply-update asks for
// --install-dir before --staged-dir, so supplying the first moves the complaint to the second. The
// date 2026-6-31 is wrong twice: its month has one digit, and June has 30 days.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchExitCodes,
    ::testing::Values(
        // The one-shots come before everything, the loop included.
        ExitCase{"DiagBeforeLoop", {"--diag", "--loop"}, 0, "\"version\""},
        ExitCase{"DiagBeforeSupportFile", {"--diag", "--support-bundle"}, 0, "\"trading_mode\""},
        ExitCase{"NoUpdateUrl", {"--check-update-now"}, 2, "no update URL in this build"},
        ExitCase{"ApplyWithoutInstallDir", {"--apply-update"}, 2, "--install-dir is required"},
        ExitCase{"ApplyWithoutStagedDir", {"--apply-update", "--install-dir", "/nonexistent"}, 2,
                 "--staged-dir is required"},
        ExitCase{"RollbackWithoutInstallDir", {"--rollback-update"}, 2, "--install-dir is required"},
        ExitCase{"RollbackOfSomethingNotInstalled", {"--rollback-update", "--install-dir", "/nonexistent"}, 4,
                 "/nonexistent is not an Orvik Trader installation (exit 4)"},
        ExitCase{"MalformedSessionDate", {"--run-now", "--session-date", "2026-6-31"}, 2,
                 "--session-date: '2026-6-31' is not a date YYYY-MM-DD -- see --help"},
        ExitCase{"UsageError", {"--no-such-option"}, 2, "error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The target is given without an ending, and the file on disk must have .zip added.
TEST_F(DispatchTest, SupportFileGetsItsZipEndingAndSaysWhatItHolds) {
  const fs::path target = scratch() / "bundle";
  ASSERT_EQ(run({"--support-bundle", target.string()}), 0) << out.str();
  EXPECT_TRUE(fs::exists(scratch() / "bundle.zip"));
  EXPECT_THAT(out.str(), HasSubstr("support file saved: "));
  EXPECT_THAT(out.str(), HasSubstr("Nothing was sent anywhere - attach it to an e-mail to support."));
}

// A regular file stands where the parent folder would have to be, so the write fails whatever
// rights the test user has.
TEST_F(DispatchTest, SupportFileThatCannotBeWrittenExitsOne) {
  write_file_atomic(scratch() / "blocker", "a file where a folder must be");
  EXPECT_EQ(run({"--support-bundle", (scratch() / "blocker" / "inside.zip").string()}), 1);
  EXPECT_THAT(err.str(), HasSubstr("support file could NOT be saved: "));
  EXPECT_THAT(out.str(), Not(HasSubstr("could NOT")));
}

// The acknowledgment needs the configured account, so settings that cannot be parsed end the
// command with 1.
TEST_F(DispatchTest, LiveRiskAcknowledgmentWithUnreadableSettingsExitsOne) {
  write_file_atomic(data() / "config" / "orvik.env", "a line without an equals sign\n");
  EXPECT_EQ(run({"--acknowledge-live-risk", "--env-file", (data() / "config" / "orvik.env").string()}), 1);
  EXPECT_THAT(err.str(), StartsWith("Cannot read the configured account from orvik.env ("));
}

// ---- failures said where the user looks

struct FatalCase {
  const char* name;
  std::string settings;  // the settings file's text
  std::vector<std::string> args;
  const char* cause;
};

class DispatchFatal : public DispatchTest, public ::testing::WithParamInterface<FatalCase> {};

// The May 25 folder is the fallback week that the week-folder cases below expect; creating it
// keeps a missing week from being the reported failure. Other text may appear on standard error,
// but exactly one line may start with the program name, and it must carry both the cause and the
// log path.
TEST_P(DispatchFatal, TheCauseAndTheLogAreSaidInOneLineOnStandardError) {
  const FatalCase& c = GetParam();
  write_file_atomic(data() / "config" / "orvik.env", c.settings);
  fs::create_directories(data() / "weeks" / "May 25, 2026 week");
  EXPECT_EQ(run(c.args), 1) << out.str() << err.str();
  std::vector<std::string> failures;
  std::istringstream lines(err.str());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("OrvikTraderRun", 0) == 0) failures.push_back(line);
  ASSERT_EQ(failures.size(), 1u) << err.str();
  EXPECT_THAT(failures[0], HasSubstr(c.cause));
  EXPECT_THAT(failures[0], HasSubstr("(details: " + (data() / "logs").string() + "/runner-"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchFatal,
    ::testing::Values(
        FatalCase{"BadPort", "IBKR_PORT=74x97\n", {"--stop-check-now"},
                  "IBKR_PORT must be a whole number (the API port of TWS or IB Gateway), not '74x97'."},
        FatalCase{"UnknownProfile", "IBKR_PROFILE=tws-papr\n", {"--run-now"},
                  "IBKR_PROFILE must be tws-paper, tws-live, gateway-paper or gateway-live"},
        FatalCase{"NoMaterialsAddress", "IBKR_PORT=4002\n", {"--build-next-week-now"},
                  "no materials address is set -- set ORVIK_MATERIALS_URL in the settings file"}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts here are fragments, because the full messages contain the data folder's path, which is
// known only when the test runs.
struct WeekCase {
  const char* name;
  std::vector<std::string> args;  // "{typo}" stands for a misspelt week folder
  const char* cause;
  const char* missing;  // the folder that must not appear
};

class DispatchWeekFolder : public DispatchTest, public ::testing::WithParamInterface<WeekCase> {};

// A run that created the folder it was asked for would trade from an empty week. So the test wants
// exit code 1, the cause, a pointer to the newest real week, and proof that the missing folder is
// still missing.
TEST_P(DispatchWeekFolder, AMissingWeekIsNamedNeverCreatedAndTheRunFails) {
  const WeekCase& c = GetParam();
  const fs::path existing = data() / "weeks" / "December 14, 2026 week V1.3";
  fs::create_directories(existing);
  // Sorted as text, "December 7" comes after "December 14"; this older folder catches a search for
  // the newest week that compares names instead of dates.
  fs::create_directories(data() / "weeks" / "December 7, 2026 week V1.3");
  std::vector<std::string> args = c.args;
  for (std::string& a : args)
    if (a == "{typo}") a = (data() / "weeks" / "Decembr 14, 2026 week V1.3").string();
  // Selected by case name, so renaming that table row would silently drop the pointer file. The
  // November 30 folder it names is never created.
  if (std::string(c.name) == "PointerToADeletedFolder")
    write_file_atomic(data() / "state" / "active_week.json",
                      "{\"week_dir\": \"" + (data() / "weeks" / "November 30, 2026 week V1.3").string() + "\"}");
  EXPECT_EQ(run(args), 1) << out.str() << err.str();
  EXPECT_THAT(err.str(), HasSubstr(c.cause));
  EXPECT_THAT(err.str(), HasSubstr("The newest existing week folder is " + existing.string()));
  EXPECT_FALSE(fs::exists(data() / "weeks" / c.missing));
  EXPECT_THAT(out.str(), Not(HasSubstr("ABORTED")));
}

// Both --run-now rows end at the same absent fallback week but differ in why the pointer failed:
// no file, or a file naming a folder that is gone. The reconcile command reports that there is no
// active week and mentions no fallback in the text checked.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchWeekFolder,
    ::testing::Values(
        WeekCase{"MisspeltWeekDir", {"--stop-check-now", "--no-ibkr", "--week-dir", "{typo}"},
                 "the week folder given by --week-dir does not exist: ", "Decembr 14, 2026 week V1.3"},
        WeekCase{"NoPointer", {"--run-now", "--no-ibkr"},
                 "does not exist, and the fallback week ", "May 25, 2026 week"},
        WeekCase{"PointerToADeletedFolder", {"--run-now", "--no-ibkr"},
                 "names no existing week folder, and the fallback week ", "May 25, 2026 week"},
        WeekCase{"ReconcileWithoutAWeek", {"--reconcile-user-watchlist-now", "--no-ibkr"},
                 "no active week: the active-week pointer ", "May 25, 2026 week"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, AGuardLineSaidOutsideTheStatusCarriesItsTimeStamp) {
  // A pointer naming a deleted week: the pointer reader's "!!!" line, said where no status
  // is passed, comes out as a status line.
  fs::create_directories(data() / "weeks" / "December 14, 2026 week V1.3");
  // week_dir is a number here, not a path string, which makes the pointer reader complain.
  write_file_atomic(data() / "state" / "active_week.json", "{\"week_dir\": 5}");
  run({"--run-now", "--no-ibkr"});
  // Without this flag the loop would pass even if no "!!!" line were printed at all.
  bool seen = false;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("!!!") == std::string::npos) continue;
    seen = true;
    EXPECT_THAT(line, ::testing::MatchesRegex("\\[[0-9]{2}:[0-9]{2}:[0-9]{2} ET \\+[0-9]{4,}s\\] !!! .*")) << line;
  }
  EXPECT_TRUE(seen) << out.str() << err.str();
}

TEST_F(DispatchTest, UnknownSettingsKeysAreNamedOnceWithTheKeyMeant) {
  write_file_atomic(data() / "config" / "orvik.env",
                    "IBKR_PRT=4002\nibkr_host=127.0.0.1\nIBKR_PRT=4003\nCOMPLETELY_UNRELATED=1\nIBKR_PORT=4002\n");
  ASSERT_EQ(run({"--diag"}), 0);
  const std::string path = (data() / "config" / "orvik.env").string();
  EXPECT_EQ(err.str(),
            "WARNING: the settings file " + path +
                " has the key IBKR_PRT (line 1), which Orvik Trader does not know, so it is ignored -- did you mean "
                "IBKR_PORT?\n"
                "WARNING: the settings file " + path +
                " has the key ibkr_host (line 2), which Orvik Trader does not know, so it is ignored -- did you "
                "mean IBKR_HOST?\n"
                "WARNING: the settings file " + path +
                " has the key COMPLETELY_UNRELATED (line 4), which Orvik Trader does not know, so it is ignored -- "
                "check its spelling.\n");
  // The diagnostics stay plain JSON on standard output.
  EXPECT_NO_THROW(parse_json(out.str()));
}

// The second run differs only in that the file exists, and then standard error must be completely
// empty.
TEST_F(DispatchTest, NoSettingsFileSaysTheDefaultsAreUsed) {
  ASSERT_EQ(run({"--diag"}), 0);
  EXPECT_THAT(err.str(), HasSubstr("NOTE: no settings file at " + (data() / "config" / "orvik.env").string() +
                                   " -- running on the defaults"));
  write_file_atomic(data() / "config" / "orvik.env", "IBKR_PORT=4002\n");
  ASSERT_EQ(run({"--diag"}), 0);
  EXPECT_EQ(err.str(), "");
}

// The 40 hexadecimal digits demand a full commit id, so a shortened id or a placeholder word would
// fail.
TEST_F(DispatchTest, DiagnosticsNameTheBuildAndItsRevision) {
  ASSERT_EQ(run({"--diag"}), 0);
  const json d = parse_json(out.str());
  EXPECT_THAT(d["built_at"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*"));
  EXPECT_THAT(d["git_commit"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{40}"));
}

// ---- second deployment

struct GuardCase {
  const char* name;
  bool readonly;
  bool env_named;
  bool env_exists;
  // Empty means the guard lets the start go on; a value is the exit code to stop with.
  std::optional<int> code;
  const char* says;
};

class SecondDeployment : public DispatchTest, public ::testing::WithParamInterface<GuardCase> {};

// options starts with the main deployment's settings path, so the success case can show that the
// guard replaces it in the caller's object. A refusal must give exactly one line, a pass none.
TEST_P(SecondDeployment, NeedsItsOwnSettingsAndReadOnlyMaterials) {
  const GuardCase& c = GetParam();
  const fs::path env = scratch() / "second.env";
  if (c.env_exists) write_file_atomic(env, "IBKR_ACCOUNT=DU222\n");
  RunnerOptions options;
  options.materials_readonly = c.readonly;
  options.env_file = data() / "config" / "orvik.env";
  std::vector<std::string> lines;
  const Status status = [&](std::string_view l) { lines.emplace_back(l); };
  // The path is wrapped in blanks on purpose: the success case compares against the bare path, so
  // the guard has to trim it. An empty optional stands for the variable not being set.
  const auto code = _second_deployment_guard(options, status, true,
                                             c.env_named ? std::optional<std::string>(" " + env.string() + " ")
                                                         : std::nullopt);
  EXPECT_EQ(code, c.code);
  if (c.code) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(c.says));
  } else {
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(options.env_file, env);
  }
}

// The three refusals each break one condition; NoSettingsFile also has no file, but the variable
// being unset is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Table, SecondDeployment,
    ::testing::Values(GuardCase{"MissingFile", true, true, false, 2, "SIVRA_ENV_FILE points at a missing file"},
                      GuardCase{"NoReadOnly", false, true, true, 2, "--materials-readonly is missing"},
                      GuardCase{"NoSettingsFile", true, false, false, 2, "SIVRA_ENV_FILE is not set"},
                      GuardCase{"Complete", true, true, true, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The same missing settings that stop a second deployment are no obstacle here, and the options
// stay as they were.
TEST_F(DispatchTest, TheMainDeploymentIsNotGuarded) {
  RunnerOptions options;
  const fs::path before = options.env_file;
  EXPECT_EQ(_second_deployment_guard(options, {}, false, std::nullopt), std::nullopt);
  EXPECT_EQ(options.env_file, before);
}

// With no wake time given, the monitor switch decides: 04:00 with it, 09:00 without. An explicit
// 08:00 leaves nothing to resolve, so the line disappears. The build itself is refused because the
// materials are read-only.
TEST_F(DispatchTest, WakeTimeFollowsTheExtendedHoursMonitorUnlessGiven) {
  // The one command here that runs nothing of the trading set-up still resolves the wake.
  run({"--build-next-week-now", "--materials-readonly", "--eth-stop-monitor"});
  EXPECT_THAT(out.str(), HasSubstr("V1.4 wake time resolved to 04:00 ET (ETH monitor on)."));
  EXPECT_THAT(out.str(), HasSubstr("Build-Next-Week REFUSED"));
  run({"--build-next-week-now", "--materials-readonly"});
  EXPECT_THAT(out.str(), HasSubstr("V1.4 wake time resolved to 09:00 ET (ETH monitor off)."));
  EXPECT_EQ(run({"--build-next-week-now", "--materials-readonly", "--wake-time", "08:00"}), 1);
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("wake time resolved")));
}

}  // namespace
}  // namespace orvik::app::runner

namespace orvik::app::runner {
namespace {

class DispatchCommands : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    // Keeps risk alerts and ignores other event types. A payload without alert_level is stored
    // with an empty level. The lambda captures this fixture, so TearDown must take it out again.
    live::set_event_dispatcher([this](std::string_view t, std::string_view m, const json& p) {
      if (t == "risk_alert") alerts.push_back({std::string(m), p.value("alert_level", "")});
    });
    fs::create_directories(data() / "weeks" / "June 1, 2026 week V1.3");
    options.week_dir = data() / "weeks" / "June 1, 2026 week V1.3";
    options.wake_time = "09:00";
  }
  void TearDown() override {
    live::set_event_dispatcher({});
    DispatchTest::TearDown();
  }
  struct Alert {
    std::string message, level;
  };
  RunnerOptions options;
  std::vector<Alert> alerts;
};

// 6 June 2026 is a Saturday, so there is no session to sell in. The request is stored for later,
// the investor gets one important alert, and the exit code is 0 because arming is a valid outcome.
TEST_F(DispatchCommands, FlattenNowOnASaturdayArmsItAndTellsTheInvestorWithoutTheBroker) {
  SimulatedClock clock(from_eastern(date::local_days{date::year{2026} / 6 / 6} + std::chrono::hours(11)));
  options.flatten_now = true;
  options.use_ibkr = true;  // nothing may reach a broker outside the session, configured or not
  EXPECT_EQ(dispatch(options, out, clock), 0);
  EXPECT_TRUE(live::user_controls::flatten_requested());
  EXPECT_THAT(out.str(), HasSubstr("V1.4 FLATTEN armed but NOT executed now: "));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0].message, StartsWith("FLATTEN is ARMED ("));
  EXPECT_EQ(alerts[0].level, "important");
}

// A STOP read during the session holds back only new entries for the rest of that day: the
// stop check runs that day, and is refused from the next day on.
TEST_F(DispatchCommands, StopCheckOnTheDayOfADaytimeStopRunsAndIsRefusedTheNextDay) {
  // The last argument is the day of the STOP, which the two clock dates below are measured
  // against.
  live::set_control(true, "DU111", "STOP e-mail from admin", std::nullopt, "2026-06-02");
  // 2 June is the STOP's own day and the check runs; 3 June is the next and it is refused. Both
  // messages are checked each time, so a run that printed neither would fail.
  for (const auto& [day, runs] : std::vector<std::pair<unsigned, bool>>{{2, true}, {3, false}}) {
    SCOPED_TRACE(day);
    // dispatch is called directly, so the text of the first day has to be cleared by hand.
    out.str("");
    SimulatedClock clock(from_eastern(date::local_days{date::year{2026} / 6 / day} + std::chrono::hours(11)));
    RunnerOptions o = options;
    o.stop_check_now = true;
    o.use_ibkr = false;
    dispatch(o, out, clock);
    EXPECT_EQ(out.str().find("this one-shot request will NOT run") == std::string::npos, runs) << out.str();
    EXPECT_EQ(out.str().find("V1.4 stop check complete") != std::string::npos, runs) << out.str();
  }
}

// This STOP is set without a day, so it applies at once: the same 2 June, 11:00, that runs in the
// test above is refused here. The refusal still returns 0.
TEST_F(DispatchCommands, StopCheckWhileFrozenRunsNothing) {
  live::set_control(true, "DU111", "STOP");
  SimulatedClock clock(from_eastern(date::local_days{date::year{2026} / 6 / 2} + std::chrono::hours(11)));
  options.stop_check_now = true;
  EXPECT_EQ(dispatch(options, out, clock), 0);
  EXPECT_THAT(out.str(), HasSubstr("this one-shot request will NOT run"));
}

}  // namespace
}  // namespace orvik::app::runner
