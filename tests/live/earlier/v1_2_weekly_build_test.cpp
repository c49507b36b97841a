// V1.2's weekly build with stub builders: tiny shell scripts started as programs with
// argument lists, which do or do not point the V1.2 pointer at a new week.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/v1_4_fixtures.h"
#include "orvik_trader/error.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/earlier/v1_2_weekly_build.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"
#include "support/data_folder.h"

namespace orvik::live::earlier {
namespace {

using ::testing::HasSubstr;
using test_support::read_text;
using test_support::write_text;

// A current week with a book and a next week whose folder exists but holds none. The pointer file
// is absent at the start, so whatever a test finds in it was put there by its builder.
class V12WeeklyBuild : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    root = data() / "install";
    current = data() / "weeks" / "June 1, 2026 week V1.2";
    next = data() / "weeks" / "June 8, 2026 week V1.2";
    pointer = data() / "state" / "sivra_v1_2_active_week.json";
    fs::create_directories(next);
    fs::create_directories(pointer.parent_path());
    write_text(state_of(current), "[{\"symbol\": \"MSFT\"}]\n");
  }
  static fs::path state_of(const fs::path& week) {
    return week / "05_live_paper_trader_v1_2" / "state" / "managed_positions.json";
  }
  // Installs the stub under the name and folder in which the build looks for its program.
  void builder(const std::string& body) {
    const fs::path path = root / "server" / std::string(V12_WEEKLY_BUILDER_SCRIPT);
    write_text(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  }
  // A builder that points the pointer (its second argument) at the next week.
  std::string pointing_body() const {
    // The pointer is $2 because the build passes --active-week-state and its value first; another
    // argument order would send the JSON elsewhere. The week's path contains spaces, hence the
    // single quotes around it.
    return "echo \"$@\" > args\nprintf '{\"version\": \"Sivra V1.2\", \"week_dir\": \"%s\"}' '" + next.string() +
           "' > \"$2\"\necho built the week";
  }
  V12WeeklyBuildOptions options() {
    V12WeeklyBuildOptions o;
    o.current_week_dir = current;
    o.active_week_state = pointer;
    o.status = [this](std::string_view l) { lines.emplace_back(l); };
    o.install_root = root;
    return o;
  }
  // Gives the message of a refused build. A build that succeeds gives "no failure", which matches
  // none of the expected texts, and an error of another type leaves the helper and fails the test.
  std::string failure(const V12WeeklyBuildOptions& o) {
    try {
      run_weekly_build_v1_2(o);
    } catch (const WeeklyBuildUnavailable& e) {
      return e.what();
    }
    return "no failure";
  }

  fs::path root, current, next, pointer;
  std::vector<std::string> lines;
};

TEST_F(V12WeeklyBuild, FollowsTheUpdatedPointerAndCarriesTheBookOver) {
  builder(pointing_body());
  V12WeeklyBuildOptions o = options();
  o.universe = data() / "universe.txt";
  o.as_of_date = Date{date::year{2026}, date::June, date::day{5}};
  EXPECT_EQ(run_weekly_build_v1_2(o), next);

  // The arguments in their exact order, with the optional universe and date between the pointer
  // and the refresh flag.
  EXPECT_EQ(read_text(root / "args"), "--active-week-state " + pointer.string() + " --universe " +
                                          o.universe->string() + " --as-of-date 2026-06-05 --refresh-scanner\n");
  // The book is carried over byte for byte.
  EXPECT_EQ(read_text(state_of(next)), read_text(state_of(current)));
  // The stub sends its arguments and the JSON to files, so its last echo is the only output to be
  // relayed, between the launch and result lines.
  EXPECT_THAT(lines, ::testing::ElementsAre("Launching V1.2 Friday weekly builder.", "weekly-builder: built the week",
                                            "V1.2 active week is now " + next.string() + "."));
}

TEST_F(V12WeeklyBuild, ANextWeekWithItsOwnBookKeepsIt) {
  // An empty list is still a book: it is the file's presence that counts, and MSFT from the
  // current week must not replace it.
  write_text(state_of(next), "[]\n");
  builder(pointing_body());
  run_weekly_build_v1_2(options());
  EXPECT_EQ(read_text(state_of(next)), "[]\n");
}

TEST_F(V12WeeklyBuild, ABuilderThatLeavesNoPointerFailsAndCopiesNothing) {
  // This builder exits with 0, so the exit code alone does not make a build successful; the
  // pointer has to name a week.
  builder("echo nothing to do");
  EXPECT_EQ(failure(options()), "V1.2 weekly builder completed but did not update the active-week pointer.");
  EXPECT_FALSE(fs::exists(state_of(next)));
}

TEST_F(V12WeeklyBuild, AFailingBuilderWithoutErrorOutputReportsTheEndOfItsOutput) {
  // With nothing on standard error, the message falls back on standard output and keeps its line
  // breaks. V1's zone rebuild differs: there the detail stays empty.
  builder("echo step one\necho step two\nexit 4");
  EXPECT_EQ(failure(options()), "V1.2 weekly builder failed with exit code 4: step one\nstep two\n");
  // Output is passed to the status callback even when the build then fails.
  EXPECT_THAT(lines, ::testing::Contains("weekly-builder: step two"));
}

TEST_F(V12WeeklyBuild, AnAbsentBuilderIsRefusedClearly) {
  // The script name is spelled out here instead of using the constant, so a change of the constant
  // shows up.
  EXPECT_EQ(failure(options()),
            "V1.2 weekly builder not found at " + (root / "server" / "build_sivra_v1_2_weekly_materials").string());
}

TEST_F(V12WeeklyBuild, PointerWriterNamesTheWeekForTheReader) {
  // Eastern time in June is four hours behind UTC, which gives the -04:00 in updated_at.
  SimulatedClock clock{test_support::eastern(2026, 6, 5, 20, 0)};
  write_active_week_state(pointer, next, clock);
  const json j = parse_json(read_text(pointer));
  // Comparing the whole document means an added or missing key fails as well as a wrong value.
  EXPECT_EQ(j.dump(), json({{"version", "Sivra V1.2"}, {"week_dir", next.string()},
                            {"updated_at", "2026-06-05T20:00:00-04:00"}})
                          .dump());
  // Writer and reader must agree on the format, since the build finds the new week through this
  // file.
  EXPECT_EQ(read_active_week_dir(pointer), next);
}

}  // namespace
}  // namespace orvik::live::earlier
