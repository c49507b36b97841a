/*
 * Drives the dialogs that switch between paper and live trading against a simulated broker, with a
 * Script standing in for the person who answers them. The callbacks from services() note each box,
 * question, acknowledgment and probe, and send the probes to the simulator's port. Tests then
 * compare those notes with the dialog's widgets and with the settings read back by read_env(). A
 * Go Live check finishes later than the click that starts it, so its result is read only after
 * check_finished. Each test starts from paper settings and one live account worth CAD 10,000.
 */
#include "orvik_trader/app/window/go_live_dialogs.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <future>
#include <mutex>

#include "broker/gateway_fixture.h"
#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/live_acknowledgment.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::app::window {
namespace {

// The dialogs' questions and boxes answered from a script; the probes aimed at `port`.
struct Script {
  // Questions land in the same list as "asked " plus their title, without their text, so one list
  // shows the order of questions and messages.
  std::vector<std::string> boxes;  // "title: text"
  bool answer = true;
  // The acknowledgment: none declines; otherwise the account to record it for ("" = the one asked for).
  std::optional<std::string> acknowledge_as;
  // Filled before the script decides, so a declined request is still seen here.
  std::vector<std::string> acknowledged_for;
  // Guards probes alone. A probe runs off the window's thread, while a test may be counting probes
  // at the same moment.
  std::mutex mutex;
  std::vector<ProbeRequest> probes;
  int port = 0;
  SimulatedClock clock{from_eastern(date::local_days{date::year{2026} / 3 / 2} + std::chrono::hours(10))};

  // The callbacks capture this, so the script must outlive any dialog using them. The struct is
  // returned by value, which lets a test replace one callback and keep the others.
  ModeDialogServices services() {
    ModeDialogServices s;
    auto note = [this](QWidget*, const QString& title, const QString& text) {
      boxes.push_back(title.toStdString() + ": " + text.toStdString());
    };
    s.ask = [this](QWidget*, const QString& title, const QString&) {
      boxes.push_back("asked " + title.toStdString());
      return answer;
    };
    s.warning = note;
    s.error_box = note;
    s.info_box = note;
    s.probe = [this](const ProbeRequest& r) {
      {
        // The lock ends before probe_broker() starts. Held across the call, it would block
        // probe_count() for as long as a stalled broker keeps the probe waiting.
        std::lock_guard lock(mutex);
        probes.push_back(r);
      }
      // Only the copy gets the simulator's port. The stored request keeps the port the dialog
      // chose, so a test can still expect 7497.
      ProbeRequest aimed = r;
      aimed.port = std::to_string(port);
      return probe_broker(aimed);
    };
    s.acknowledge = [this](QWidget*, const std::string& account) -> std::optional<std::string> {
      acknowledged_for.push_back(account);
      if (!acknowledge_as) return std::nullopt;
      // Asked for "" with acknowledge_as set to "U1234567", this records and returns "U1234567",
      // as if the id had been typed into the acknowledgment.
      const std::string id = acknowledge_as->empty() ? account : *acknowledge_as;
      record_acknowledgment(id, clock);
      return id;
    };
    return s;
  }
  std::size_t probe_count() {
    std::lock_guard lock(mutex);
    return probes.size();
  }
};

class ModeDialogTest : public broker::testing::GatewayTest {
 protected:
  // The base set-up comes first because the steps after it use its simulator and port.
  void SetUp() override {
    GatewayTest::SetUp();
    ensure_dirs();
    write_env(paper_settings());
    auto& s = sim();
    s.add_account("U1234567", "CAD");
    // 10,000 lies above the CAD 5,000 minimum, so the account passes the check unless a test
    // changes something else.
    s.set_account_value("U1234567", "NetLiquidation", "10000", "CAD");
    script_.port = port();
  }

  void type_account(GoLiveDialog& d, const std::string& id) {
    d.findChild<QComboBox*>("golive_account")->setEditText(QString::fromStdString(id));
  }
  void confirm(GoLiveDialog& d, const std::string& text) {
    d.findChild<QLineEdit*>("golive_confirm")->setText(QString::fromStdString(text));
  }
  // Sends a mouse event instead of calling the dialog's method, so a disabled button ignores it as
  // it would for a person.
  static void click(QWidget& w, const char* name) { QTest::mouseClick(w.findChild<QPushButton*>(name), Qt::LeftButton); }

  Script script_;
};

class E2EGoLive : public ModeDialogTest {};
class E2EBackToPaper : public ModeDialogTest {};

TEST_F(E2EGoLive, GoLiveIsRefusedWithoutTheAcknowledgment) {
  GoLiveDialog dialog(nullptr, script_.services());
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Orvik Trader — Go Live"));
  EXPECT_EQ(dialog.size(), QSize(640, 420));
  EXPECT_EQ(dialog.result_text(), "Not checked yet.");
  // The blanks are trimmed before the acknowledgment is asked for, but the lower case is kept;
  // only the message shows the id in capitals.
  type_account(dialog, " u1234567 ");
  click(dialog, "golive_check");  // declined: nothing is even read
  ASSERT_EQ(script_.acknowledged_for, std::vector<std::string>{"u1234567"});
  EXPECT_EQ(script_.probe_count(), 0u);
  EXPECT_EQ(dialog.result_text().toStdString(),
            "✖ U1234567: live trading needs the live-risk acknowledgment for this account first. Nothing was checked "
            "or changed.");
  EXPECT_FALSE(dialog.findChild<QPushButton*>("golive_switch")->isEnabled());
  confirm(dialog, "LIVE");
  // Called directly because the disabled button would swallow a click: go() itself has to refuse
  // as well.
  dialog.go();
  EXPECT_FALSE(dialog.switched());
  EXPECT_EQ(current_mode(), "paper");
}

TEST_F(E2EGoLive, AnUnacknowledgedLiveLoginLeadsIntoTheAcknowledgmentThenSwitches) {
  script_.acknowledge_as = "U1234567";  // typed into the acknowledgment: the refused test told no id
  GoLiveDialog dialog(nullptr, script_.services());
  // Attached before the click so that no finished check can be missed.
  QSignalSpy finished(&dialog, &GoLiveDialog::check_finished);
  click(dialog, "golive_check");  // no id typed: the live login itself refuses the test
  // The refused test, then the test again once the acknowledgment is recorded.
  while (finished.size() < 2 && finished.wait(30000)) {
  }
  // The loop above also ends when a wait times out, so the count has to be asserted before the
  // probes are read.
  ASSERT_EQ(finished.size(), 2);
  ASSERT_EQ(script_.acknowledged_for, std::vector<std::string>{""});
  EXPECT_EQ(script_.probe_count(), 2u);
  // The test connects under its own client id while the saved 1001 stays untouched; TWS refuses a
  // second connection with an id already in use.
  EXPECT_EQ(script_.probes[0].client_id, "1099");
  EXPECT_EQ(script_.probes[0].profile, "tws-live");
  // The second probe takes its account from the acknowledgment, since the entry was left empty.
  EXPECT_EQ(script_.probes[1].account, "U1234567");
  EXPECT_EQ(dialog.result_text().toStdString(),
            "✔ U1234567: account value about CAD 10,000 (account base currency CAD) - meets the CAD 5,000 minimum");
  EXPECT_TRUE(dialog.findChild<QPushButton*>("golive_switch")->isEnabled());

  confirm(dialog, "live");
  click(dialog, "golive_switch");
  EXPECT_EQ(script_.boxes.back(), "Confirm: Type LIVE (capitals) to confirm.");
  EXPECT_FALSE(dialog.switched());
  // Surrounding blanks are accepted, unlike the lower case tried above.
  confirm(dialog, " LIVE ");
  click(dialog, "golive_switch");
  ASSERT_TRUE(dialog.switched()) << (script_.boxes.empty() ? "" : script_.boxes.back());
  EnvMap env = read_env();
  EXPECT_EQ(env["IBKR_PROFILE"], "tws-live");
  EXPECT_EQ(env["IBKR_PORT"], "7496");
  EXPECT_EQ(env["IBKR_ACCOUNT"], "U1234567");
  EXPECT_EQ(env["ALLOW_LIVE_TRADING"], "true");
  EXPECT_EQ(env["IBKR_CLIENT_ID"], "1001");  // every other setting kept
  EXPECT_EQ(current_mode(), "live");
  EXPECT_TRUE(sim().placed_orders().empty());
}

TEST_F(E2EGoLive, ASilentBrokerLeavesTheDialogAnswering) {
  // Recorded beforehand so the check goes straight to the broker, where the stall holds it.
  record_acknowledgment("U1234567", script_.clock);
  sim().stall(tws_sim::Request::AccountSummary);
  GoLiveDialog dialog(nullptr, script_.services());
  dialog.show();
  type_account(dialog, "U1234567");
  QSignalSpy finished(&dialog, &GoLiveDialog::check_finished);
  click(dialog, "golive_check");
  // The click came back at once with the test still waiting for the broker.
  EXPECT_TRUE(dialog.busy());
  EXPECT_EQ(dialog.result_text(), QString::fromUtf8("Reading the live account …"));
  EXPECT_FALSE(dialog.findChild<QPushButton*>("golive_check")->isEnabled());
  // The event loop runs: a timer fires and typing reaches the entry while the broker is silent.
  QTimer timer;
  timer.setSingleShot(true);
  QSignalSpy fired(&timer, &QTimer::timeout);
  timer.start(20);
  ASSERT_TRUE(fired.wait(5000));
  QTest::keyClicks(dialog.findChild<QLineEdit*>("golive_confirm"), "LIVE");
  EXPECT_EQ(dialog.findChild<QLineEdit*>("golive_confirm")->text(), "LIVE");
  EXPECT_TRUE(dialog.busy());
  click(dialog, "golive_check");  // ignored while a test runs
  EXPECT_EQ(script_.probe_count(), 1u);

  // The probe stays stuck on the stalled request until this call, so it must come before the wait.
  sim().release_stalled();
  ASSERT_TRUE(finished.wait(30000));
  // rfind with position 0 can match only at the start, so 0 means the text begins with this
  // prefix.
  EXPECT_EQ(dialog.result_text().toStdString().rfind("✔ U1234567: ", 0), 0u) << dialog.result_text().toStdString();
}

TEST_F(E2EGoLive, ChangedAccountOrAcknowledgmentGoneMeanwhileWritesNothing) {
  record_acknowledgment("U1234567", script_.clock);
  GoLiveDialog dialog(nullptr, script_.services());
  type_account(dialog, "U1234567");
  QSignalSpy finished(&dialog, &GoLiveDialog::check_finished);
  click(dialog, "golive_check");
  ASSERT_TRUE(finished.wait(30000));
  ASSERT_TRUE(dialog.decision() && dialog.decision()->allowed) << dialog.result_text().toStdString();

  // The allowed decision still belongs to U1234567, so the switch must notice that the entry now
  // names another account.
  type_account(dialog, "U7654321");
  confirm(dialog, "LIVE");
  click(dialog, "golive_switch");
  EXPECT_EQ(script_.boxes.back(), "Check this account: The account changed since it was checked. Click Check account "
                                  "for the account you want to switch to LIVE.");
  EXPECT_TRUE(dialog.findChild<QPushButton*>("golive_switch")->isEnabled());

  // The record went away after the check: the acknowledgment comes first again.
  type_account(dialog, "U1234567");
  // With the checked account typed again, the missing record is the only thing left to stop the
  // switch.
  fs::remove(ack_path());
  click(dialog, "golive_switch");
  // A single entry shows that the first check relied on the existing record without asking.
  EXPECT_EQ(script_.acknowledged_for, std::vector<std::string>{"U1234567"});
  EXPECT_FALSE(dialog.switched());
  EXPECT_EQ(current_mode(), "paper");
}

TEST_F(E2EBackToPaper, PinsThePaperLogin) {
  write_env({{"IBKR_PROFILE", "tws-live"}, {"IBKR_PORT", "7496"}, {"IBKR_ACCOUNT", "U1234567"},
             {"ALLOW_LIVE_TRADING", "true"}, {"IBKR_CLIENT_ID", "1005"}});
  sim().add_account("DU111", "USD");
  sim().set_managed_accounts({"DU111"});
  EXPECT_TRUE(run_back_to_paper_dialog(nullptr, script_.services()));
  ASSERT_EQ(script_.probes.size(), 1u);
  EXPECT_EQ(script_.probes[0].client_id, "1905");
  // This is the port the dialog asked for; the connection itself went to the simulator.
  EXPECT_EQ(script_.probes[0].port, "7497");
  EXPECT_TRUE(script_.probes[0].accounts_only);
  EXPECT_EQ(script_.probes[0].timeout, 8.0);
  // Success shows no message after the question.
  EXPECT_EQ(script_.boxes, std::vector<std::string>{"asked Back to paper"});
  EnvMap env = read_env();
  EXPECT_EQ(env["IBKR_PROFILE"], "tws-paper");
  EXPECT_EQ(env["IBKR_PORT"], "7497");
  EXPECT_EQ(env["IBKR_ACCOUNT"], "DU111");
  EXPECT_EQ(env["ALLOW_LIVE_TRADING"], "false");
  EXPECT_EQ(env["IBKR_CLIENT_ID"], "1005");
  EXPECT_EQ(current_mode(), "paper");
}

TEST_F(E2EBackToPaper, WithoutTwsClearsThePinAndSaysSo) {
  write_env({{"IBKR_PROFILE", "tws-live"}, {"IBKR_ACCOUNT", "U1234567"}, {"ALLOW_LIVE_TRADING", "true"}});
  sim().set_connect_fault(tws_sim::ConnectFault::Refuse);
  EXPECT_TRUE(run_back_to_paper_dialog(nullptr, script_.services()));
  ASSERT_EQ(script_.boxes.size(), 2u);
  EXPECT_EQ(script_.boxes[1].rfind("Back to paper: Switched to PAPER mode. TWS is not logged into the paper account", 0),
            0u);
  // The live account must not stay pinned once the mode is paper, even though no paper account
  // could be read to replace it.
  EXPECT_EQ(read_env()["IBKR_ACCOUNT"], "");
  EXPECT_EQ(current_mode(), "paper");
}

TEST_F(ModeDialogTest, BackToPaperDeclinedOrAlreadyRunningWritesNothing) {
  write_env({{"IBKR_PROFILE", "tws-live"}, {"ALLOW_LIVE_TRADING", "true"}});
  script_.answer = false;
  EXPECT_FALSE(run_back_to_paper_dialog(nullptr, script_.services()));
  EXPECT_EQ(current_mode(), "live");

  // A second Back to paper while the first waits for its test returns at once.
  script_.answer = true;
  std::promise<void> release;
  // A shared_future can be copied along with the callback that captures it, which a plain future
  // does not allow.
  std::shared_future<void> released = release.get_future().share();
  ModeDialogServices held = script_.services();
  held.probe = [released](const ProbeRequest&) {
    released.wait();
    BrokerProbe p;
    p.ok = true;
    p.account = "DU222";
    return p;
  };
  std::optional<bool> second;
  // The zero timer fires in the event loop that the first call runs while its probe is blocked.
  // The nested second call must return before release is set; if it waited too, the first could
  // never finish.
  QTimer::singleShot(0, [&] {
    second = run_back_to_paper_dialog(nullptr, script_.services());
    release.set_value();
  });
  EXPECT_TRUE(run_back_to_paper_dialog(nullptr, held));
  // Proves the timer ran before the value is read.
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  // DU222 comes only from the held probe, so the first call's result is the one written.
  EXPECT_EQ(read_env()["IBKR_ACCOUNT"], "DU222");
  EXPECT_EQ(current_mode(), "paper");
}

TEST_F(ModeDialogTest, AcknowledgmentNeedsEveryStatementAndTheAccountSuffix) {
  LiveRiskDialog dialog(nullptr, "U1234567", script_.clock);
  auto* record = dialog.findChild<QPushButton*>("ack_record");
  const auto boxes = dialog.findChildren<QCheckBox*>();
  ASSERT_EQ(boxes.size(), static_cast<qsizetype>(ACK_ITEMS.size()));
  for (auto* b : boxes) b->setChecked(true);
  EXPECT_FALSE(record->isEnabled());
  dialog.findChild<QLineEdit*>("ack_last4")->setText("4568");
  EXPECT_FALSE(record->isEnabled());
  // Unticked before the right digits go in, so at no point are all conditions met and the missing
  // statement alone keeps the button off.
  boxes.back()->setChecked(false);
  dialog.findChild<QLineEdit*>("ack_last4")->setText(" 4567 ");
  EXPECT_FALSE(record->isEnabled());
  // record() repeats the button's conditions and leaves no file behind when it refuses.
  EXPECT_FALSE(dialog.record());
  EXPECT_FALSE(fs::exists(ack_path()));
  boxes.back()->setChecked(true);
  ASSERT_TRUE(record->isEnabled());
  EXPECT_TRUE(dialog.record());
  EXPECT_TRUE(record_valid_for_account("U1234567").first);
  EXPECT_FALSE(record_valid_for_account("U7654321").first);

  LiveRiskDialog paper(nullptr, "DU111", script_.clock);
  for (auto* b : paper.findChildren<QCheckBox*>()) b->setChecked(true);
  // "U111" is the correct last four characters of DU111 and every box is ticked, so only the paper
  // prefix can block this one.
  paper.findChild<QLineEdit*>("ack_last4")->setText("U111");
  EXPECT_FALSE(paper.findChild<QPushButton*>("ack_record")->isEnabled());
  EXPECT_EQ(paper.problem_text().toStdString(),
            "This is a PAPER account (DU/DF). The acknowledgment applies only to a live account.");
}

}  // namespace
}  // namespace orvik::app::window
