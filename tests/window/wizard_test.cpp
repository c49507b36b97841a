/*
 * Checks the first-run setup dialog from its log lines up to a full run through its modal loop.
 * Most tests build a FirstRunWizard on a simulated clock, with Scripted standing in for its
 * message boxes, connection probe and e-mail test; they then find widgets by object name, type,
 * click, and compare the step, the status line, the saved files and the setup log. Probe and
 * e-mail results arrive as signals, so a test sets up its QSignalSpy before the click and waits on
 * it before reading the result. The wizard's callbacks point into the Scripted object, which must
 * therefore outlive the dialog. The last groups use the real probe against a simulator, run the
 * dialog through exec(), and save pictures when a display is present.
 */
#include "orvik_trader/app/window/wizard.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <future>
#include <mutex>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/app/window/setup_log.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"
#include "broker/gateway_fixture.h"
#include "support/data_folder.h"
#include "window/layout_checks.h"

namespace orvik::app::window {
namespace {

using namespace std::chrono_literals;

// ---- the setup log's line form

TEST(SetupLog, LineRedactsCutsAndQuotes) {
  // Built as Eastern wall time, so the expected prefix is exactly 09:05:07 ET whatever zone the
  // test machine is in.
  const SysTime at = from_eastern(date::local_days{date::year{2026} / 3 / 2} + 9h + 5min + 7s);
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  // Account ids keep just their last four digits: U1234567 becomes ...4567. The two "stays" rows
  // mark the edges of that rule: a letter directly before the id, or too few digits, leaves the
  // text alone. In the last row 310 characters are cut to 300 and the quotes are added afterwards,
  // so the written value is 302 long.
  const std::vector<Case> cases{
      {"live account id", "pinned to U1234567 now", "'pinned to ...4567 now'"},
      {"paper id with a capital", "DUA12345", "'...2345'"},
      {"id glued to a letter stays", "XU1234567", "'XU1234567'"},
      {"two digits are no id", "U12", "'U12'"},
      {"e-mail in an error", "refused for jane.doe+x@mail.example.com: 550", "'refused for <email>: 550'"},
      {"a single quote switches to double quotes", "it's", "\"it's\""},
      {"line break escaped", "a\nb", "'a\\nb'"},
      {"cut before quoting", std::string(310, 'x'), "'" + std::string(300, 'x') + "'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup_log_line("connection_test_result", {{"error", c.value}}, at),
              "09:05:07 ET connection_test_result error=" + c.written)
        << c.name;
  }
  // With no fields the line ends right after the event name, with no trailing space.
  EXPECT_EQ(setup_log_line("wizard_opened", {}, at), "09:05:07 ET wizard_opened");
}

// ---- the dialog

// Answers the dialog's questions from a script and records what it showed.
struct Scripted {
  std::vector<std::string> asked;
  std::vector<std::string> errors;
  // One answer serves every question until a test changes it; true lets the dialog go on past its
  // warnings.
  bool answer = true;
  // Guards probes: the probe callback can run while the dialog's own thread keeps handling clicks,
  // as the test of a still running probe shows.
  std::mutex mutex;
  std::vector<ProbeRequest> probes;
  // Looked up at call time, not when services() is called, so a test may replace it after the
  // fixture has already built the wizard.
  std::function<BrokerProbe(const ProbeRequest&)> probe_result = [](const ProbeRequest&) { return BrokerProbe{}; };

  // Builds callbacks that capture this object. A test that needs a different e-mail test or
  // question box takes the returned struct, swaps that one member and builds its own wizard from
  // it.
  WizardServices services() {
    WizardServices s;
    s.ask = [this](QWidget*, const QString& title, const QString&) {
      asked.push_back(title.toStdString());
      return answer;
    };
    s.error_box = [this](QWidget*, const QString& title, const QString& text) {
      // Title and text are joined with ": ", which is why the failed save is later recognised by
      // the prefix "Could not save: ".
      errors.push_back(title.toStdString() + ": " + text.toStdString());
    };
    s.probe = [this](const ProbeRequest& r) {
      {
        // The lock covers just the push. probe_result may block for as long as a test likes, and
        // must not hold the mutex meanwhile.
        std::lock_guard lock(mutex);
        probes.push_back(r);
      }
      return probe_result(r);
    };
    // Reports success without sending anything; tests about failures put their own function here.
    s.email_test = [](const std::string&, const std::string&) { return std::pair<bool, std::string>{true, "sent"}; };
    return s;
  }
};

class WizardTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    wizard_ = std::make_unique<FirstRunWizard>(nullptr, "https://materials.example", clock_, script_.services());
  }
  void TearDown() override {
    // The dialog goes before the base fixture's teardown, so it does not outlive what that
    // teardown removes.
    wizard_.reset();
    DataFolderTest::TearDown();
  }

  FirstRunWizard& w() { return *wizard_; }
  template <class T>
  T* find(const char* name) {
    // Gives null when no child has both this name and this type. Steps are rebuilt on navigation,
    // so look a widget up again after moving instead of keeping the pointer from an earlier visit.
    return w().findChild<T*>(name);
  }
  void type(const char* name, const QString& text) {
    auto* entry = find<QLineEdit>(name);
    ASSERT_NE(entry, nullptr) << name;
    entry->setText(text);
  }
  void click(const char* name) {
    auto* button = find<QPushButton>(name);
    // A fatal assertion in a helper returns from the helper alone; the calling test carries on
    // with its next line.
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
  }
  void to_step(int step) {
    while (w().step() < step) {
      int before = w().step();
      if (before == 1 && trim(w().fields().account).empty()) find<QComboBox>("account")->setEditText("DU111");
      if (before == 2 && trim(w().fields().email).empty()) type("email", "me@example.com");
      click("next");
      // Stops the loop when Next is refused; without it a refusal would repeat forever. The status
      // line in the message tells why.
      ASSERT_EQ(w().step(), before + 1) << w().status_text().toStdString();
    }
  }
  QString label(const char* name) {
    auto* l = find<QLabel>(name);
    return l ? l->text() : QString("<none>");
  }
  // The path comes from the same simulated clock the wizard was given, so reader and writer agree
  // on the log's date.
  std::string setup_log() { return read_file(setup_log_path(clock_.utc_now())).text; }

  SimulatedClock clock_{from_eastern(date::local_days{date::year{2026} / 3 / 2} + 10h)};
  Scripted script_;
  // Declared after clock_ and script_, so that it is destroyed before them should TearDown not
  // have reset it.
  std::unique_ptr<FirstRunWizard> wizard_;
};

TEST_F(WizardTest, StepsNavigateWithoutValidatingBack) {
  EXPECT_EQ(w().windowTitle(), QString::fromUtf8("Orvik Trader — Setup"));
  EXPECT_EQ(w().size(), QSize(680, 560));
  EXPECT_FALSE(find<QPushButton>("back")->isEnabled());
  // The status line counts from one while step() counts from zero: step 0 reads "Step 1 of 4" and
  // step 3 "Step 4 of 4".
  EXPECT_EQ(w().status_text(), "Step 1 of 4");
  to_step(3);
  EXPECT_EQ(find<QPushButton>("next")->text(), QString::fromUtf8("Finish ✔"));
  EXPECT_EQ(w().status_text(), "Step 4 of 4");
  EXPECT_EQ(label("review_0"), QString::fromUtf8("Broker: PAPER · 127.0.0.1:7497 · client id 1001 · account DU111"));
  EXPECT_EQ(label("review_1"), QString::fromUtf8("Alerts: me@example.com · important only"));
  EXPECT_EQ(label("review_2"), "Weekly materials: Orvik service (https://materials.example)");
  // Two clicks lead from step 3 to step 1, past the alerts step, without a question or a refusal.
  click("back");
  click("back");
  EXPECT_EQ(w().step(), 1);
  // The values live in the dialog: the rebuilt step shows them again.
  EXPECT_EQ(find<QComboBox>("account")->currentText(), "DU111");
  EXPECT_NE(setup_log().find("ET wizard_opened"), std::string::npos);
}

TEST_F(WizardTest, BrokerStepRefusals) {
  // Stops on arrival at step 1, before the helper would fill in an account, so the account is
  // still blank for the question further down.
  to_step(1);
  struct Case {
    const char* name;
    QString port;
    QString client_id;
    std::string status_part;
  };
  const std::vector<Case> cases{
      {"port not a number", "74x7", "1001", "Port and client id must be numbers."},
      {"client id not a number", "7497", "abc", "Port and client id must be numbers."},
      {"live TWS port", "7496", "1001", paper_port_problem(7496)},
      {"live gateway port", "4001", "1001", paper_port_problem(4001)},
  };
  // Both fields are set anew for each case, so a refusal is due to that case and not to a value
  // left by the one before.
  for (const auto& c : cases) {
    type("port", c.port);
    type("client_id", c.client_id);
    click("next");
    EXPECT_EQ(w().step(), 1) << c.name;
    EXPECT_EQ(w().status_text().toStdString(), c.status_part) << c.name;
  }
  EXPECT_NE(setup_log().find("broker_step_refused_live_port port='4001'"), std::string::npos);

  // The gateway's paper port is fine; an empty account asks first.
  type("port", "4002");
  type("client_id", "1001");
  script_.answer = false;
  click("next");
  EXPECT_EQ(w().step(), 1);
  // Exactly one title: the four refusals above came before the account question was reached.
  EXPECT_EQ(script_.asked, std::vector<std::string>{"No account id"});
  script_.answer = true;
  click("next");
  EXPECT_EQ(w().step(), 2);
}

TEST_F(WizardTest, FieldsTheSettingsFileCannotHoldAreRefusedBesideTheField) {
  to_step(1);
  // A comment sign, a control character and quotes. Each is refused in two places: a label next to
  // the field as soon as the text changes, and the status line once Next is clicked.
  const std::vector<std::pair<const char*, QString>> cases{
      {"host", "127.0.0.1 #lab"}, {"host", QString("127.0.0.1") + QChar(0x01)}, {"client_id", "\"1001\""}};
  for (const auto& [field, text] : cases) {
    type(field, text);
    auto* problem = find<QLabel>((std::string(field) + "_problem").c_str());
    ASSERT_NE(problem, nullptr);
    EXPECT_FALSE(problem->isHidden()) << field;
    EXPECT_NE(problem->text().indexOf("orvik.env"), -1) << problem->text().toStdString();
    click("next");
    EXPECT_EQ(w().step(), 1) << field;
    EXPECT_NE(w().status_text().indexOf("orvik.env"), -1) << w().status_text().toStdString();
    // Restores a good value, which must hide the label without another click and leaves a clean
    // form for the next case.
    type(field, field == std::string("host") ? "127.0.0.1" : "1001");
    EXPECT_TRUE(problem->isHidden()) << field;
  }
  find<QComboBox>("account")->setEditText("DU111 # mine");
  EXPECT_FALSE(find<QLabel>("account_problem")->isHidden());
  click("next");
  EXPECT_EQ(w().step(), 1);
  // The account text is not blank, so it has to be refused outright and not lead to the "No
  // account id" question.
  EXPECT_TRUE(script_.asked.empty());
}

TEST_F(WizardTest, AlertsStepRefusals) {
  to_step(2);
  // A domain without a dot is refused; the same address with a dotted domain is accepted in a
  // later test.
  type("email", "me@localhost");
  click("next");
  EXPECT_EQ(w().step(), 2);
  EXPECT_EQ(w().status_text(), "'me@localhost' does not look like an e-mail address.");
  type("email", "me@example.com #x");
  click("next");
  EXPECT_EQ(w().step(), 2);
  // Blanks count as no address, so this leads to the question and not to the "does not look like"
  // refusal.
  type("email", "  ");
  script_.answer = false;
  click("next");
  EXPECT_EQ(w().step(), 2);
  EXPECT_EQ(script_.asked, std::vector<std::string>{"No e-mail"});

  click("send_email");
  // Read straight after the click with no signal to wait for, because a blank address is turned
  // down before any test starts.
  EXPECT_EQ(label("email_result"), "Enter an address first.");
}

TEST_F(WizardTest, FinishWritesPaperSettingsAlertsAndAnEmptyWatchlist) {
  to_step(1);
  type("host", "  ");
  type("client_id", " 1005 ");
  find<QComboBox>("account")->setEditText(" DU222 ");
  to_step(2);
  type("email", "");
  find<QRadioButton>("level_detail")->setChecked(true);
  // Clicked directly because to_step would have typed an address into the blank field.
  click("next");  // no address: asked, and answered yes
  ASSERT_EQ(w().step(), 3);
  EXPECT_EQ(script_.asked, std::vector<std::string>{"No e-mail"});
  EXPECT_EQ(label("review_1"), QString::fromUtf8("Alerts: (none) · everything"));
  click("next");
  ASSERT_TRUE(w().completed()) << (script_.errors.empty() ? "" : script_.errors.front());
  EXPECT_EQ(w().result(), QDialog::Accepted);

  EnvMap env = read_env();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"IBKR_PROFILE", "tws-paper"},     {"IBKR_HOST", "127.0.0.1"},
      {"IBKR_PORT", "7497"},             {"IBKR_CLIENT_ID", "1005"},
      {"IBKR_ACCOUNT", "DU222"},         {"ALLOW_LIVE_TRADING", "false"},
      {"MAX_ORDER_PCT_OF_ACCOUNT", "50"}, {"MAX_ORDER_SHARES", "0"},
      {"MAX_ORDER_NOTIONAL_USD", "0"},   {"MAX_DAILY_ORDERS", "5"},
      {"ORVIK_MATERIALS_SOURCE", "hub"}, {"ORVIK_MATERIALS_URL", "https://materials.example"},
      {"ORVIK_AUTOSTART_BOT", "true"},   {"ALERT_EMAIL", ""},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(env[key], value) << key;
  // No address: mail is off whatever level was picked.
  EXPECT_EQ(live::read_alert_settings().value("level", ""), "off");
  // The outcome is checked along with the text: the watchlist has to exist and be empty, not
  // merely be absent.
  ReadResult watchlist = read_file(user_watchlist_file());
  EXPECT_EQ(watchlist.outcome, ReadOutcome::Ok);
  EXPECT_EQ(watchlist.text, "");
  // The log states that an account was set, not which one.
  EXPECT_NE(setup_log().find("wizard_finished connection_tested_ok='False' account_set='True'"), std::string::npos);
}

TEST_F(WizardTest, FinishKeepsAnExistingWatchlistAndSavesTheChosenLevel) {
  ensure_dirs();
  // Written before Finish so that the wizard meets a watchlist with content, which it must leave
  // as it is.
  write_file_atomic(user_watchlist_file(), "AAPL\nMSFT\n");
  to_step(2);
  type("email", "me@example.com");
  find<QRadioButton>("level_detail")->setChecked(true);
  to_step(3);
  click("next");
  ASSERT_TRUE(w().completed());
  EXPECT_EQ(read_file(user_watchlist_file()).text, "AAPL\nMSFT\n");
  // With an address given, the picked level is stored as it stands; without one it would have been
  // saved as "off".
  EXPECT_EQ(live::read_alert_settings().value("level", ""), "detail");
  EXPECT_EQ(read_env()["ALERT_EMAIL"], "me@example.com");
}

TEST_F(WizardTest, FinishThatCannotSaveStaysOpen) {
  fs::create_directories(data());
  // A plain file at this path keeps the config folder from being created, so the save has to fail.
  // The temporary stream closes at the end of the statement, so the file is in place before
  // Finish.
  std::ofstream(data() / "config") << "a file where the folder belongs";
  to_step(3);
  click("next");
  EXPECT_FALSE(w().completed());
  // A failed save shows one error box and keeps the Review step, so the typed values are not lost.
  EXPECT_EQ(w().step(), 3);
  ASSERT_EQ(script_.errors.size(), 1u);
  EXPECT_EQ(script_.errors[0].rfind("Could not save: ", 0), 0u) << script_.errors[0];
}

TEST_F(WizardTest, CancelAsksAndKeepsEverythingOnNo) {
  to_step(1);
  type("host", "10.0.0.5");
  script_.answer = false;
  click("cancel");
  EXPECT_EQ(w().step(), 1);
  EXPECT_EQ(find<QLineEdit>("host")->text(), "10.0.0.5");
  // Answering no leaves no trace in the log; the cancel line is written once the user has agreed.
  EXPECT_EQ(setup_log().find("wizard_cancelled"), std::string::npos);
  script_.answer = true;
  w().close();  // the close box asks the same
  EXPECT_EQ(w().result(), QDialog::Rejected);
  EXPECT_FALSE(w().completed());
  // The log counts steps from one as the status line does, so step() 1 is written as step='2'.
  EXPECT_NE(setup_log().find("wizard_cancelled step='2'"), std::string::npos);
  EXPECT_TRUE(is_first_run());
}

TEST_F(WizardTest, ConnectionTestFillsTheAccountAndUsesAProbeClientId) {
  script_.probe_result = [](const ProbeRequest& r) {
    BrokerProbe p;
    p.ok = true;
    p.account = "DU111";
    p.accounts = {"DU111", "DU222"};
    p.nlv = Decimal(1000000);
    p.base_currency = "USD";
    (void)r;
    return p;
  };
  to_step(1);
  // 1098 is the id the probe normally uses. When the bot is given that same id the probe steps
  // aside to 1097, since TWS accepts a client id on one connection at a time.
  type("client_id", "1098");
  // Created before the click, so the signal cannot be missed. wait() runs the event loop and
  // returns on the signal; the ten seconds are just the upper limit.
  QSignalSpy done(&w(), &FirstRunWizard::probe_finished);
  click("test_connection");
  ASSERT_TRUE(done.wait(10000));
  ASSERT_EQ(script_.probes.size(), 1u);
  EXPECT_EQ(script_.probes[0].client_id, "1097");
  EXPECT_EQ(script_.probes[0].profile, "tws-paper");
  // The account field was blank, so the probe's account is filled in; the list then offers both
  // accounts of the login.
  EXPECT_EQ(w().fields().account, "DU111");
  EXPECT_EQ(find<QComboBox>("account")->count(), 2);
  EXPECT_EQ(label("probe_result"),
            QString::fromUtf8(
                "Connected ✔  account DU111 · value 1,000,000 USD  (several accounts on this login — pick the one for the bot)"));

  // A typed account stays; any other client id probes as 1098.
  find<QComboBox>("account")->setEditText("DU222");
  type("client_id", "1001");
  click("test_connection");
  ASSERT_TRUE(done.wait(10000));
  EXPECT_EQ(script_.probes[1].client_id, "1098");
  EXPECT_EQ(w().fields().account, "DU222");
  EXPECT_NE(setup_log().find("connection_test_start host='127.0.0.1' port='7497' probe_client_id='1098'"),
            std::string::npos);
}

TEST_F(WizardTest, ConnectionTestRefusesLivePortsAndShowsFailures) {
  to_step(1);
  type("port", "7496");
  click("test_connection");
  EXPECT_EQ(label("probe_result").toStdString(), paper_port_problem(7496));
  // The live port is refused before a probe starts, so the label is already set and nothing was
  // recorded.
  EXPECT_TRUE(script_.probes.empty());
  EXPECT_NE(setup_log().find("connection_test_refused_live_port port='7496'"), std::string::npos);

  // An exception from the probe must end up as a failed result with its type and message. The
  // label shows the account id in full, while the log line shortens U7654321 to ...4321.
  script_.probe_result = [](const ProbeRequest&) -> BrokerProbe { throw ValueError("no socket for U7654321"); };
  type("port", "7497");
  QSignalSpy done(&w(), &FirstRunWizard::probe_finished);
  click("test_connection");
  ASSERT_TRUE(done.wait(10000));
  EXPECT_EQ(label("probe_result"), "Could not connect: ValueError: no socket for U7654321");
  EXPECT_NE(setup_log().find("error='ValueError: no socket for ...4321'"), std::string::npos);
}

TEST_F(WizardTest, ATestStillRunningShowsWhenTheStepComesBack) {
  std::promise<void> release;
  // A shared future because the lambda is stored in a std::function, which needs a copyable
  // target; a plain std::future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  script_.probe_result = [released](const ProbeRequest&) {
    // Holds the probe open until the test sets the promise. This works only while probes run off
    // the dialog's thread: on that thread the click would block here and release would never be
    // reached.
    released.wait();
    BrokerProbe p;
    p.ok = false;
    p.error = "TWS is not running.";
    return p;
  };
  to_step(1);
  find<QComboBox>("account")->setEditText("DU111");
  QSignalSpy done(&w(), &FirstRunWizard::probe_finished);
  click("test_connection");
  // Leaves the step with the probe still running, so the result label and button that were there
  // at its start are gone when the user comes back.
  to_step(2);
  click("back");
  // The rebuilt step has to take its state from the dialog: the progress text again, and a
  // disabled button so a second probe cannot start alongside the first.
  EXPECT_EQ(label("probe_result"), QString::fromUtf8("Connecting to TWS …"));
  EXPECT_FALSE(find<QPushButton>("test_connection")->isEnabled());
  release.set_value();
  ASSERT_TRUE(done.wait(10000));
  EXPECT_EQ(label("probe_result"), "Could not connect: TWS is not running.");
  EXPECT_TRUE(find<QPushButton>("test_connection")->isEnabled());
}

TEST_F(WizardTest, EmailTestReportsAFailureWithTheSavedNote) {
  WizardServices s = script_.services();
  s.email_test = [](const std::string& level, const std::string& address) {
    // Saves before failing, which is what the note about the saved address in the result relies
    // on.
    live::save_alert_settings(level, address);
    return std::pair<bool, std::string>{false, "no mail transport"};
  };
  // The services are handed over at construction, so changing one of them takes a new wizard.
  wizard_ = std::make_unique<FirstRunWizard>(nullptr, "", clock_, s);
  to_step(2);
  // The stored address, checked at the end, comes back without these blanks.
  type("email", " me@example.com ");
  QSignalSpy done(&w(), &FirstRunWizard::email_finished);
  click("send_email");
  ASSERT_TRUE(done.wait(10000));
  EXPECT_EQ(label("email_result"), "Not sent: no mail transport\n(Your address is saved; you can also turn e-mail on "
                                   "later in the main window.)");
  EXPECT_EQ(live::read_alert_settings().value("email", ""), "me@example.com");
}

// ---- the real read-only probe against the simulator

class E2EWizardConnection : public broker::testing::GatewayTest {};

TEST_F(E2EWizardConnection, TwoAccountsOnThePaperLogin) {
  auto& s = sim();
  s.add_account("DU111", "USD");
  s.set_account_value("DU111", "NetLiquidation", "1000000", "USD");
  s.add_account("DU222", "USD");
  s.set_managed_accounts({"DU111", "DU222"});
  WizardServices services = default_wizard_services();
  // Answers any question at once, so no modal box can hold up the test.
  services.ask = [](QWidget*, const QString&, const QString&) { return true; };
  SimulatedClock clock(from_eastern(date::local_days{date::year{2026} / 3 / 2} + 10h));
  FirstRunWizard wizard(nullptr, "", clock, services);
  QTest::mouseClick(wizard.findChild<QPushButton*>("next"), Qt::LeftButton);
  // The simulator's own port replaces the default one, so the real probe connects to it and not to
  // a TWS on this machine.
  wizard.findChild<QLineEdit*>("port")->setText(QString::number(port()));
  QSignalSpy done(&wizard, &FirstRunWizard::probe_finished);
  QTest::mouseClick(wizard.findChild<QPushButton*>("test_connection"), Qt::LeftButton);
  ASSERT_TRUE(done.wait(30000));
  EXPECT_EQ(wizard.findChild<QLabel*>("probe_result")->text(),
            QString::fromUtf8("Connected ✔  account DU111 · value 1,000,000 USD  (several accounts on this login — "
                              "pick the one for the bot)"));
  EXPECT_EQ(wizard.fields().account, "DU111");
  // The connection test must read account data without placing an order.
  EXPECT_TRUE(s.placed_orders().empty());
}

// ---- the wizard as start-up runs it: over the hidden main window, through exec()

class WizardRun : public test::DataFolderTest {
 protected:
  // Runs the wizard the way the window's start-up does and, a few seconds after it opened,
  // checks it is still up and hands it to `drive`. Returns what the wizard returned.
  bool run_and_drive(const std::function<void(FirstRunWizard&)>& drive,
                     const std::string& materials_url = "https://materials.example") {
    QWidget main_window;  // never shown, as at first start
    QTimer later;
    later.setSingleShot(true);
    // run_first_run_wizard blocks in its own event loop, so the driving code has to run from a
    // timer inside that loop. Capturing by reference works because this function's locals live
    // until the wizard has returned.
    QObject::connect(&later, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* wizard = qobject_cast<FirstRunWizard*>(top); wizard != nullptr && wizard->isVisible()) {
          // Set only when a visible wizard is found. If the dialog has closed itself by then,
          // drive is not called and the flag stays false, which the tests report.
          open_after_seconds_ = true;
          drive(*wizard);
          return;
        }
      }
    });
    // The delay is what proves the dialog stays up by itself. After it, drive has to finish or
    // cancel the wizard, or the call below does not return.
    later.start(2500);
    return run_first_run_wizard(&main_window, materials_url, clock_, script_.services());
  }
  static void click(FirstRunWizard& w, const char* name) {
    auto* button = w.findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
  }

  SimulatedClock clock_{from_eastern(date::local_days{date::year{2026} / 3 / 2} + 10h)};
  Scripted script_;
  bool open_after_seconds_ = false;
};

TEST_F(WizardRun, StaysOpenAndFinishWritesTheSettings) {
  const bool done = run_and_drive([](FirstRunWizard& w) {
    // Four clicks in all: past the welcome, broker and alerts steps, then Finish on the Review
    // step.
    click(w, "next");
    w.findChild<QComboBox*>("account")->setEditText("DU333");
    click(w, "next");
    w.findChild<QLineEdit*>("email")->setText("me@example.com");
    click(w, "next");
    click(w, "next");  // Finish
  });
  EXPECT_TRUE(open_after_seconds_) << "the wizard closed itself before the investor could use it";
  EXPECT_TRUE(done);
  EXPECT_FALSE(is_first_run());
  EXPECT_EQ(read_env()["IBKR_ACCOUNT"], "DU333");
  EXPECT_EQ(read_env()["ALERT_EMAIL"], "me@example.com");
}

// A refusal in the status line goes once its cause is gone: the live port after a port
// that works was tested, the bad address once it was corrected.
TEST_F(WizardRun, ARefusalLeavesTheStatusLineOnceItsCauseIsGone) {
  script_.probe_result = [](const ProbeRequest&) {
    BrokerProbe p;
    p.ok = true;
    p.account = "DU111";
    p.accounts = {"DU111"};
    return p;
  };
  // Collected while the dialog is up and compared after it has closed, in the order the user would
  // see the texts.
  std::vector<std::string> seen;
  const bool done = run_and_drive([&](FirstRunWizard& w) {
    click(w, "next");
    w.findChild<QLineEdit*>("port")->setText("7496");
    click(w, "next");
    seen.push_back(w.status_text().toStdString());
    w.findChild<QLineEdit*>("port")->setText("7497");
    QSignalSpy tested(&w, &FirstRunWizard::probe_finished);
    click(w, "test_connection");
    ASSERT_TRUE(tested.wait(10000));
    seen.push_back(w.status_text().toStdString());
    // The probe has filled in DU111, so Next goes on without asking about a missing account.
    click(w, "next");
    w.findChild<QLineEdit*>("email")->setText("me@localhost");
    click(w, "next");
    seen.push_back(w.status_text().toStdString());
    w.findChild<QLineEdit*>("email")->setText("me@localhost.example");
    // Read with no click in between: editing the address is enough to bring back the plain step
    // text.
    seen.push_back(w.status_text().toStdString());
    click(w, "cancel");
  });
  EXPECT_FALSE(done);
  EXPECT_EQ(seen, (std::vector<std::string>{paper_port_problem(7496), "Step 2 of 4",
                                            "'me@localhost' does not look like an e-mail address.", "Step 3 of 4"}));
}

// The e-mail test with no transport says where SMTP is set: the wizard has no field for it.
TEST_F(WizardTest, AnEmailTestWithoutATransportSaysWhereToSetIt) {
  WizardServices s = script_.services();
  // Puts the real e-mail test back in place of the scripted success, so the message shown is the
  // one users get.
  s.email_test = default_wizard_services().email_test;
  wizard_ = std::make_unique<FirstRunWizard>(nullptr, "", clock_, s);
  to_step(2);
  type("email", "me@example.com");
  QSignalSpy done(&w(), &FirstRunWizard::email_finished);
  click("send_email");
  ASSERT_TRUE(done.wait(10000));
  const std::string shown = label("email_result").toStdString();
  EXPECT_EQ(shown.rfind("Not sent: No e-mail transport: ", 0), 0u) << shown;
  EXPECT_EQ(shown.find("sign in to the service mail relay"), std::string::npos) << shown;
  EXPECT_NE(shown.find("SMTP_HOST, SMTP_USER and SMTP_PASSWORD"), std::string::npos) << shown;
  // The full path is part of the message, so the user knows which file to edit.
  EXPECT_NE(shown.find("to the settings file " + env_file().string()), std::string::npos) << shown;
}

// With no materials address the Review says so, not that the app sets one.
TEST_F(WizardRun, TheReviewSaysWhenNoMaterialsAddressIsSet) {
  std::string review;
  const bool done = run_and_drive([&](FirstRunWizard& w) {
    click(w, "next");
    w.findChild<QComboBox*>("account")->setEditText("DU333");
    click(w, "next");
    w.findChild<QLineEdit*>("email")->setText("me@example.com");
    click(w, "next");
    // Copied out while the Review step is still on screen, because the label belongs to the
    // wizard.
    review = w.findChild<QLabel*>("review_2")->text().toStdString();
    click(w, "cancel");
  }, "");
  EXPECT_FALSE(done);
  EXPECT_EQ(review.find("URL set by the app"), std::string::npos) << review;
  EXPECT_EQ(review.rfind("Weekly materials: NOT SET — no materials address (ORVIK_MATERIALS_URL)", 0), 0u) << review;
}

TEST_F(WizardRun, StaysOpenAndCancelSavesNothing) {
  const bool done = run_and_drive([](FirstRunWizard& w) {
    click(w, "next");
    click(w, "cancel");  // asked, and answered yes
  });
  EXPECT_TRUE(open_after_seconds_) << "the wizard closed itself before the investor could use it";
  EXPECT_FALSE(done);
  // One question in all: moving from the welcome step asks nothing, and Cancel asks once.
  EXPECT_EQ(script_.asked, std::vector<std::string>{"Cancel setup"});
  EXPECT_TRUE(is_first_run());
  EXPECT_NE(read_file(setup_log_path(clock_.utc_now())).text.find("wizard_cancelled step='2'"), std::string::npos);
}

// ---- a picture of the first step, under a real (virtual) display

class ScreenshotsWizard : public test::DataFolderTest {};

TEST_F(ScreenshotsWizard, WelcomeStepIsDrawn) {
  const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR");
  // Skipped unless the folder is set and Qt runs on X11, so an ordinary run without a display
  // still passes.
  if (folder.isEmpty() || QGuiApplication::platformName() != "xcb") {
    GTEST_SKIP() << "needs a display and ORVIK_SCREENSHOT_DIR: runs under tests/window/screenshots.sh";
  }
  SimulatedClock clock(from_eastern(date::local_days{date::year{2026} / 3 / 2} + 10h));
  FirstRunWizard wizard(nullptr, "", clock);
  wizard.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
  QImage image = wizard.grab().toImage();
  const fs::path out = fs::path(folder.toStdString()) / "wizard_welcome.png";
  fs::create_directories(out.parent_path());
  ASSERT_TRUE(image.save(QString::fromStdString(out.string()), "PNG"));

  // Loaded again from disk, so the checks below apply to the file as written and not to the image
  // in memory.
  QImage back(QString::fromStdString(out.string()));
  ASSERT_FALSE(back.isNull());
  // The picture is in device pixels: at a ratio of 2 the 680 by 560 window gives 1360 by 1120.
  EXPECT_EQ(back.size(), QSize(680, 560) * wizard.devicePixelRatio());
  // Drawn, not blank: the background, text and buttons give many colours.
  QSet<QRgb> colours;
  // Every second pixel in both directions is enough to count colours and takes a quarter of the
  // reads.
  for (int y = 0; y < back.height(); y += 2) {
    for (int x = 0; x < back.width(); x += 2) colours.insert(back.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 20) << "the picture is blank";
  EXPECT_TRUE(colours.contains(QColor(WIZARD_BACKGROUND).rgb()));
  // Each layout fault becomes a failure of its own, so one run lists them all.
  for (const std::string& fault : test::layout_faults(&wizard)) ADD_FAILURE() << fault;
}

TEST_F(ScreenshotsWizard, BrokerStepKeepsItsFieldsAndHintsApart) {
  const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR");
  if (folder.isEmpty() || QGuiApplication::platformName() != "xcb") {
    GTEST_SKIP() << "needs a display and ORVIK_SCREENSHOT_DIR: runs under tests/window/screenshots.sh";
  }
  SimulatedClock clock(from_eastern(date::local_days{date::year{2026} / 3 / 2} + 10h));
  FirstRunWizard wizard(nullptr, "", clock);
  // Called directly because the window is not shown yet; the welcome step has nothing to fill in.
  wizard.next();
  ASSERT_EQ(wizard.step(), 1);
  wizard.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
  // Lets pending layout and paint events run before the picture is taken and the fields are
  // measured.
  QTest::qWait(50);
  const fs::path out = fs::path(folder.toStdString()) / "wizard_broker.png";
  ASSERT_TRUE(wizard.grab().toImage().save(QString::fromStdString(out.string()), "PNG"));
  for (const std::string& fault : test::layout_faults(&wizard)) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace orvik::app::window
