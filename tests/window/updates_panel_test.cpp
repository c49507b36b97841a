/*
 * Drives the update panel by button clicks and checks what reaches the log, the message boxes, the
 * header and the disk. hooks() ties the panel to the window around it, and services() supplies the
 * answers of the check, the installation and the dialogs. A click starts a check whose answer
 * arrives later with check_answered; a ready update then passes the busy test, the question and
 * the idle test before apply and exit. Staged and installed builds are known from small JSON
 * records that stage() and installed_over() write.
 */
#include "orvik_trader/app/window/updates_panel.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <future>

#include <zip.h>

#include "orvik_trader/app/updates/install.h"
#include "orvik_trader/app/updates/manifest.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::app::window {
namespace {

using namespace std::chrono_literals;

TEST(UpdateTexts, InstallDayHeaderAndSize) {
  EXPECT_EQ(install_day_text("2026-03-02T14:05:00+00:00"), "Mar 2");
  EXPECT_EQ(install_day_text("2026-03-03T03:00:00+00:00"), "Mar 2");  // still the 2nd in New York
  EXPECT_EQ(install_day_text("2026-11-15T09:00:00-05:00"), "Nov 15");
  EXPECT_EQ(install_day_text("yesterday"), "");
  // The other forms a record may carry: a blank separator, a fraction, no offset (UTC).
  EXPECT_EQ(install_day_text("2026-03-02 14:05:00.123456+00:00"), "Mar 2");
  // A time without an offset is UTC, and New York is five hours behind it in early March. 04:59:59
  // is therefore 23:59:59 on the 2nd, and 05:00:00 in the next check is midnight on the 3rd.
  EXPECT_EQ(install_day_text("2026-03-03T04:59:59.999"), "Mar 2");
  EXPECT_EQ(install_day_text("2026-03-03 05:00:00"), "Mar 3");
  // 23:30 at -05:30 is 05:00 UTC on the 3rd, which is midnight in New York. The date written in
  // the text is not the one shown.
  EXPECT_EQ(install_day_text("2026-03-02T23:30:00-05:30"), "Mar 3");
  // The text must fit as a whole. These fail on an hour of 25, missing seconds, an offset without
  // its colon, a point without digits, a character after Z and a day that February does not have.
  for (const char* bad : {"2026-03-02T25:00:00", "2026-03-02T14:05", "2026-03-02T14:05:00+0000",
                          "2026-03-02T14:05:00.+00:00", "2026-03-02T14:05:00Z1", "2026-02-30T14:05:00"})
    EXPECT_EQ(install_day_text(bad), "") << bad;
  EXPECT_EQ(header_version_text({"1.2.3", "", "", ""}), "v1.2.3");
  EXPECT_EQ(header_version_text({"1.2.3", "1.2.10", "", ""}), "v1.2.3  ↑ 1.2.10 ready");
  // Kilobytes of 1024 are rounded down: 2600 / 1024 is 2.54 and gives 2, while 1023 gives 0.
  EXPECT_EQ(whole_kb(2600), 2u);
  EXPECT_EQ(whole_kb(1023), 0u);
}

// The hooks and services take their answers from the members below and record into them, so a test
// sets the answers before a click and reads the record after it. The lambdas capture this, so a
// panel must not outlive the fixture; the tests keep their panels local.
class UpdatePanelTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    ensure_dirs();
  }
  UpdatePanel::Hooks hooks() {
    UpdatePanel::Hooks h;
    h.log = [this](const QString& line) { log_.push_back(line.toStdString()); };
    // The bars keep empty fields visible: "1.0|||" means that nothing is staged and no earlier
    // version is known.
    h.version_text = [](const VersionLine& v) {
      return QString::fromStdString(v.version + "|" + v.staged + "|" + v.updated_from + "|" + v.updated_on);
    };
    h.set_header_version = [this](const QString& text) { header_ = text.toStdString(); };
    h.busy = [this] { return busy_; };
    h.idle = [this] { return idle_; };
    // Counted instead of closing the program, so a test can tell that an exit was requested.
    h.exit_for_update = [this] { ++exits_; };
    return h;
  }
  UpdateServices services() {
    UpdateServices s;
    // The progress line goes out before the answer. ManualCheckAnswers expects it in the log
    // between the start line and the result.
    s.check = [this](const Status& status) {
      status("UPDATE CHECK: manifest fetched");
      return check_answer_;
    };
    s.apply = [this](const Status&) {
      ++applies_;
      return apply_starts_;
    };
    // Both kinds of box share one list. It keeps their order but not whether a box was information
    // or an error, so the tests tell them apart by title.
    auto note = [this](QWidget*, const QString& title, const QString& text) {
      boxes_.push_back(title.toStdString() + ": " + text.toStdString());
    };
    s.info_box = note;
    s.error_box = note;
    s.ask = [this](QWidget*, const QString& title, const QString&) {
      boxes_.push_back("asked " + title.toStdString());
      return answer_;
    };
    // The proposed name is kept before the answer is given, so it can be checked even when the
    // dialog is cancelled.
    s.save_target = [this](QWidget*, const fs::path&, const std::string& name) -> std::optional<fs::path> {
      proposed_ = name;
      return target_;
    };
    s.diagnostics = [] { return json{{"version", "test"}}; };
    return s;
  }
  static void stage(const std::string& version) {
    write_file_atomic(updates::pending_file(), json{{"version", version}}.dump());
  }
  // to_version is the running program's own version, so the record describes how this very build
  // was installed.
  static void installed_over(const std::string& from, const std::string& at) {
    write_file_atomic(updates::last_applied_file(),
                      json{{"from_version", from}, {"to_version", program_version()}, {"applied_at", at}}.dump());
  }
  // Clicks the update button and waits for the answer. The spy exists before the click so that a
  // quick answer is not missed, and the button must be disabled until the answer is in. The result
  // is the last box so far; boxes_ is not cleared, so a check that opens no box would return the
  // one before.
  std::string checked_answer(UpdatePanel& panel) {
    QSignalSpy answered(&panel, &UpdatePanel::check_answered);
    QTest::mouseClick(panel.findChild<QPushButton*>("update_button"), Qt::LeftButton);
    EXPECT_FALSE(panel.check_enabled());
    EXPECT_TRUE(answered.wait(10000));
    EXPECT_TRUE(panel.check_enabled());
    return boxes_.empty() ? "" : boxes_.back();
  }

  // Monday 2 March 2026, 21:00 Eastern. The name proposed for the support file is made from this
  // time.
  SimulatedClock clock_{from_eastern(date::local_days{date::year{2026} / 3 / 2} + 21h)};
  std::vector<std::string> log_, boxes_;
  std::string header_;
  // The defaults describe the case in which nothing stands in the way: no action running, loop
  // idle, the user says yes and the installation starts.
  bool busy_ = false, idle_ = true, answer_ = true, apply_starts_ = true;
  int applies_ = 0, exits_ = 0;
  // The flag is true when an update is ready to install; only then is there something to ask.
  std::pair<std::string, bool> check_answer_{"You have the latest version (v0.2.10).", false};
  std::optional<fs::path> target_;
  std::string proposed_;
};

TEST_F(UpdatePanelTest, VersionLineFollowsTheStagedAndInstalledBuilds) {
  const std::string v = program_version();
  struct Case {
    const char* name;
    std::string staged;
    std::string label;
    std::string header;
  };
  // A staged build counts only when it is newer than the running one. The same version or 0.0.1
  // leaves both texts as if nothing were staged.
  const std::vector<Case> cases{
      {"nothing staged", "", v + "|||", "v" + v},
      {"the same version staged", v, v + "|||", "v" + v},
      {"an older one staged", "0.0.1", v + "|||", "v" + v},
      {"a newer one staged", "99.0.0", v + "|99.0.0||", "v" + v + "  ↑ 99.0.0 ready"},
  };
  UpdatePanel panel(clock_, hooks(), services(), true);
  for (const auto& c : cases) {
    if (c.staged.empty()) {
      fs::remove(updates::pending_file());
    } else {
      stage(c.staged);
    }
    panel.refresh_version_line();
    EXPECT_EQ(panel.version_label_text().toStdString(), c.label) << c.name;
    EXPECT_EQ(header_, c.header) << c.name;
  }
  // 99.0.0 is still staged from the last case, so the label now has to carry all four fields at
  // once.
  installed_over("0.0.9", "2026-03-02T14:05:00+00:00");
  panel.refresh_version_line();
  EXPECT_EQ(panel.version_label_text().toStdString(), v + "|99.0.0|0.0.9|Mar 2");
}

TEST_F(UpdatePanelTest, AnInstalledUpdateIsAnnouncedOnce) {
  UpdatePanel quiet(clock_, hooks(), services(), false);
  quiet.announce_update_once();  // nothing installed
  EXPECT_TRUE(log_.empty());
  // The last constructor argument decides whether the update button exists; with false there is
  // none to find.
  EXPECT_EQ(quiet.findChild<QPushButton*>("update_button"), nullptr);

  installed_over("0.0.9", "2026-03-02T14:05:00+00:00");
  const fs::path week = data() / "week";
  fs::create_directories(week);  // an installed week keeps the event log
  UpdatePanel::Hooks h = hooks();
  // hooks() sets no config. This one names the week whose event log takes the announcement.
  h.config = [&]() -> std::optional<live::V13Config> {
    return live::make_v13_config(week, live::V1Limits{});
  };
  {
    UpdatePanel first(clock_, h, services(), false);
    first.announce_update_once();
  }
  const std::string text = "Orvik Trader updated itself from v0.0.9 to v" + program_version() +
                           ". Your settings and positions were kept.";
  EXPECT_EQ(log_, std::vector<std::string>{text});
  // The key joins the version and the time of installation, so installing the same version again
  // later gives a different key.
  EXPECT_EQ(live::read_runtime()["update_notice_shown_for"], program_version() + "@2026-03-02T14:05:00+00:00");
  const std::string events = read_file(live::make_v13_config(week, live::V1Limits{}).paths.gui_events_path).text;
  EXPECT_NE(events.find("app_update"), std::string::npos) << events;
  EXPECT_NE(events.find("skip"), std::string::npos) << events;
  // A new panel remembers nothing of the first one, so only the stored key can keep it quiet.
  UpdatePanel second(clock_, h, services(), false);
  second.announce_update_once();
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(UpdatePanelTest, ManualCheckAnswers) {
  UpdatePanel panel(clock_, hooks(), services(), true);
  EXPECT_EQ(checked_answer(panel), "Check for updates: You have the latest version (v0.2.10).");
  EXPECT_EQ(log_, (std::vector<std::string>{"Checking for updates…", "UPDATE CHECK: manifest fetched",
                                            "You have the latest version (v0.2.10)."}));

  const std::string ready = "Version 9.9.9 is downloaded and verified. Install it now? Orvik Trader closes.";
  check_answer_ = {ready, true};
  // While an action runs the question is not put. The first sentence of the answer is kept and the
  // request to stop the bot takes the place of the rest.
  busy_ = true;
  EXPECT_EQ(checked_answer(panel), "Check for updates: Version 9.9.9 is downloaded and verified. Stop the bot (or let "
                                   "its current action finish), then click Check for updates again.");
  EXPECT_EQ(applies_, 0);

  busy_ = false;
  // The question is the last box, so a refusal ends the matter without another message.
  answer_ = false;
  EXPECT_EQ(checked_answer(panel), "asked Update ready");
  EXPECT_EQ(applies_, 0);

  // Yes, but the loop was started meanwhile: no install.
  answer_ = true;
  idle_ = false;
  EXPECT_EQ(checked_answer(panel), "Update: The update could not start now. It installs the next time you open Orvik "
                                   "Trader after 8 PM New York time or at the weekend.");
  EXPECT_EQ(applies_, 0);

  idle_ = true;
  // This time the installation is tried and reports that it did not start. applies_ rises to 1,
  // but the program must stay open.
  apply_starts_ = false;
  EXPECT_EQ(checked_answer(panel).rfind("Update: The update could not start now.", 0), 0u);
  EXPECT_EQ(applies_, 1);
  EXPECT_EQ(exits_, 0);

  apply_starts_ = true;
  EXPECT_EQ(checked_answer(panel), "asked Update ready");
  // The counters run through the whole test: this is the second attempt and the first one that
  // leads to an exit.
  EXPECT_EQ(applies_, 2);
  EXPECT_EQ(exits_, 1);
}

TEST_F(UpdatePanelTest, ACheckThatHangsLeavesThePanelAnswering) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  UpdateServices s = services();
  // The check blocks until the promise is fulfilled. Were it run on the window's thread, the click
  // below would not return and the test would hang.
  s.check = [released](const Status&) {
    released.wait();
    return std::pair<std::string, bool>{"Could not check for updates: UpdateError: timed out.", false};
  };
  UpdatePanel panel(clock_, hooks(), s, true);
  QSignalSpy answered(&panel, &UpdatePanel::check_answered);
  QTest::mouseClick(panel.findChild<QPushButton*>("update_button"), Qt::LeftButton);
  EXPECT_FALSE(panel.check_enabled());
  stage("99.0.0");
  panel.refresh_version_line();  // the window goes on refreshing meanwhile
  EXPECT_EQ(header_, "v" + program_version() + "  ↑ 99.0.0 ready");
  // Only now can the check return. The button state and the header were examined while it was
  // certainly still waiting.
  release.set_value();
  ASSERT_TRUE(answered.wait(10000));
  EXPECT_EQ(boxes_.back(), "Check for updates: Could not check for updates: UpdateError: timed out.");
}

// Member names of a ZIP file.
std::vector<std::string> zip_names(const fs::path& path) {
  std::vector<std::string> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // A file that is missing or not a ZIP gives an empty list, so the caller's search for a member
  // fails instead of crashing.
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) out.emplace_back(zip_get_name(z, i, 0));
  zip_close(z);
  return out;
}

TEST_F(UpdatePanelTest, SupportFileIsWrittenWhereChosen) {
  write_file_atomic(logs_dir() / "window-2026-03-02.log", "09:30:00 | started for ann@example.com\n");
  UpdatePanel panel(clock_, hooks(), services(), false);

  target_ = fs::path();  // cancelled: nothing
  QTest::mouseClick(panel.findChild<QPushButton*>("support_button"), Qt::LeftButton);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(log_.empty());
  // The name was proposed before the dialog was cancelled. Its last part is the clock's 21:00.
  EXPECT_EQ(proposed_, "OrvikTrader-support-2026-03-02-2100.zip");

  target_ = scratch() / "support.zip";
  QTest::mouseClick(panel.findChild<QPushButton*>("support_button"), Qt::LeftButton);
  ASSERT_TRUE(fs::exists(*target_));
  const auto names = zip_names(*target_);
  EXPECT_NE(std::find(names.begin(), names.end(), "diag.json"), names.end());
  ASSERT_EQ(log_.size(), 1u);
  // The size at the end of the line varies with the contents, so only the beginning is compared;
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(log_[0].rfind("Support file saved: " + target_->string() + " (", 0), 0u) << log_[0];
  // The count is of what the ZIP holds, its README too.
  EXPECT_NE(log_[0].find(" (" + std::to_string(names.size()) + " files, "), std::string::npos)
      << log_[0] << " for " << names.size() << " entries";
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].rfind("Logs saved: Saved:\n" + target_->string() + "\n\nAttach this file", 0), 0u) << boxes_[0];
  EXPECT_NE(boxes_[0].find("the last 14 days"), std::string::npos);
  // No position-state file went in, and the box does not say the file shows positions.
  EXPECT_EQ(boxes_[0].find("your positions"), std::string::npos) << boxes_[0];
  EXPECT_NE(boxes_[0].find("the bot has recorded no positions yet, so none are in it."), std::string::npos)
      << boxes_[0];
  EXPECT_TRUE(panel.cursor().shape() == Qt::ArrowCursor);

  // With the week's position state in it, the box says so.
  const fs::path week = weeks_dir() / "March 2, 2026 week V1.3";
  write_file_atomic(week / "05_live_paper_trader_v1_3" / "state" / "managed_positions.json", "{}");
  target_ = scratch() / "with-positions.zip";
  QTest::mouseClick(panel.findChild<QPushButton*>("support_button"), Qt::LeftButton);
  const auto with = zip_names(*target_);
  // The path inside the ZIP starts at the weeks folder, so members of different weeks cannot
  // collide.
  EXPECT_NE(std::find(with.begin(), with.end(),
                      "weeks/March 2, 2026 week V1.3/05_live_paper_trader_v1_3/state/managed_positions.json"),
            with.end());
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_NE(boxes_[1].find("They show what the bot did, your positions and your account values."), std::string::npos)
      << boxes_[1];
  EXPECT_NE(log_.back().find(" (" + std::to_string(with.size()) + " files, "), std::string::npos) << log_.back();

  // A folder that cannot take it: the error box suggests another.
  target_ = scratch() / "no-such-folder" / "x" / "support.zip";
  fs::create_directories(scratch() / "no-such-folder");
  // x is a regular file, so the target's folder can neither be opened nor created. Unlike missing
  // permissions, this also stops a privileged user.
  write_file_atomic(scratch() / "no-such-folder" / "x", "a file where the folder belongs");
  QTest::mouseClick(panel.findChild<QPushButton*>("support_button"), Qt::LeftButton);
  ASSERT_EQ(boxes_.size(), 3u);
  EXPECT_EQ(boxes_[2].rfind("Could not save the logs: The support file could not be saved (", 0), 0u) << boxes_[2];
  EXPECT_NE(boxes_[2].find(").\n\nTry another folder, for example the Desktop."), std::string::npos);
  EXPECT_EQ(log_.back().rfind("Support file could NOT be saved: ", 0), 0u);
}

}  // namespace
}  // namespace orvik::app::window
