/*
 * Checks the watchlist table and the panel that edits the user's picks. watchlist_rows() merges
 * picks, active list and held symbols into rows; the panel fills its table from these after
 * set_context() or refresh(). The panel tests work the real entry field, table and buttons, found
 * by object name, and compare the status text, the log and the files on disk. Files changed behind
 * the panel's back are followed by a refresh where the table matters.
 */
#include "orvik_trader/app/window/watchlist_panel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/live/v1_4_v2/earnings_calendar.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::app::window {
namespace {

using namespace std::chrono_literals;
using date::year;

// Tuesday 10 March 2026, 10:00 Eastern: a trading day in regular hours.
SysTime tuesday_10am() { return from_eastern(date::local_days{year{2026} / 3 / 10} + 10h); }

TEST(WatchlistRows, PicksFirstThenBotPicksThenHeldOffList) {
  auto no_earnings = [](const std::string&) -> std::optional<date::year_month_day> { return std::nullopt; };
  // "msft" is upper-cased and, being a pick, is not listed again as a bot pick. ZZZ is not in the
  // active list and gets no row. AAPL is both active and held, so it stays a bot pick with the
  // held mark. TSLA and AMD are held only and come last, sorted by name.
  auto rows = watchlist_rows({"msft", "ZZZ"}, {"AAPL", "MSFT", "NVDA"}, {"TSLA", "AAPL", "AMD"}, no_earnings);
  const std::vector<WatchlistRow> expected{
      {"MSFT", "★ Your pick", "", "no"},
      {"AAPL", "Bot pick", "● held", "no"},
      {"NVDA", "Bot pick", "", "no"},
      {"AMD", "off-list (held)", "● held", "no"},
      {"TSLA", "off-list (held)", "● held", "no"},
  };
  EXPECT_EQ(rows, expected);

  // No active watchlist: the picks alone, in file order.
  rows = watchlist_rows({"ZZZ", "MSFT"}, {}, {}, [](const std::string& s) -> std::optional<date::year_month_day> {
    if (s == "MSFT") return year{2026} / 3 / 10;
    return std::nullopt;
  });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (WatchlistRow{"ZZZ", "★ Your pick", "", "no"}));
  EXPECT_EQ(rows[1].earnings, "YES — Tue 03/10");
}

TEST(WatchlistRows, EntrySymbolsAndTheFileForm) {
  // Blanks are trimmed, letters upper-cased, and dot and slash both become a hyphen. The different
  // spellings of a share class thus compare equal when duplicates are looked for.
  EXPECT_EQ(user_entry_symbol(" brk.b "), "BRK-B");
  EXPECT_EQ(user_entry_symbol("BRK/B"), "BRK-B");
  // Twelve characters is the longest symbol accepted; the next line has thirteen.
  EXPECT_TRUE(is_user_ticker("ABCDEFGHIJKL"));
  EXPECT_FALSE(is_user_ticker("ABCDEFGHIJKLM"));
  EXPECT_FALSE(is_user_ticker("AB CD"));
  EXPECT_FALSE(is_user_ticker(""));
  EXPECT_EQ(user_tickers_text({}), "");
  // Each symbol ends with a newline, the last one too, while an empty list gives an empty text and
  // not a blank line.
  EXPECT_EQ(user_tickers_text({"AAPL", "BRK-B"}), "AAPL\nBRK-B\n");
}

TEST(WatchlistRows, StopMonitorRunsOnlyInRegularHoursOfATradingDay) {
  EXPECT_TRUE(stop_monitor_active_at(tuesday_10am(), true));
  EXPECT_FALSE(stop_monitor_active_at(from_eastern(date::local_days{year{2026} / 3 / 14} + 10h), true));  // Saturday
  // The same Tuesday, but at 20:00, four hours after the regular close at 16:00. Being a trading
  // day is not enough.
  EXPECT_FALSE(stop_monitor_active_at(from_eastern(date::local_days{year{2026} / 3 / 10} + 20h), true));
}

// Gives each test a week folder with the active list AAPL, MSFT, NVDA, no held symbols and a clock
// set to trading hours. The user's own list does not exist until a test writes it.
class WatchlistPanelTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    week_ = data() / "week";
    fs::create_directories(week_);
    write_file_atomic(week_ / "watchlist.txt", "AAPL\nMSFT\nNVDA\n");
    panel_ = std::make_unique<WatchlistPanel>(clock_, hooks());
    // The panel gets the path of the active list, the week folder and the held symbols, here none.
    panel_->set_context({week_ / "watchlist.txt", week_, {}});
  }
  void TearDown() override {
    // The panel goes first, while its data folder and the members used by its hooks still exist.
    // log_ is declared after panel_, so without this reset it would be destroyed before the panel.
    panel_.reset();
    DataFolderTest::TearDown();
  }
  WatchlistPanel::Hooks hooks() {
    WatchlistPanel::Hooks h;
    h.log = [this](const QString& line) { log_.push_back(line.toStdString()); };
    h.runner_alive = [this] { return runner_alive_; };
    h.start_sync = [this] { ++sync_starts_; };
    return h;
  }
  void type_and_add(const std::string& text) {
    panel_->findChild<QLineEdit*>("user_wl_entry")->setText(QString::fromStdString(text));
    QTest::mouseClick(panel_->findChild<QPushButton*>("user_wl_add"), Qt::LeftButton);
  }
  // Selects exactly the rows whose first column is in the list, after dropping any earlier
  // selection. A ticker without a row is passed over silently.
  void select(const std::vector<std::string>& tickers) {
    auto* tree = panel_->findChild<QTreeWidget*>("user_wl_tree");
    tree->clearSelection();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      auto* item = tree->topLevelItem(i);
      if (std::find(tickers.begin(), tickers.end(), item->text(0).toStdString()) != tickers.end()) item->setSelected(true);
    }
  }
  void click(const char* name) { QTest::mouseClick(panel_->findChild<QPushButton*>(name), Qt::LeftButton); }
  std::string status() { return panel_->status_text().toStdString(); }
  // Returns the raw text, so a test also sees line ends, order and comment lines.
  std::string picks_file() { return read_file(user_watchlist_file()).text; }

  SimulatedClock clock_{tuesday_10am()};
  fs::path week_;
  std::unique_ptr<WatchlistPanel> panel_;
  std::vector<std::string> log_;
  bool runner_alive_ = false;
  int sync_starts_ = 0;
};

TEST_F(WatchlistPanelTest, AddNormalisesRefusesAndWritesTheFileWhole) {
  ensure_dirs();
  write_file_atomic(user_watchlist_file(), "# mine\nmsft\n");
  // Someone holding the old file (a reader that opened it, a link to it) keeps the old text:
  // the new list arrives as a new file renamed over the path, never written into the old one.
  const fs::path held_copy = scratch() / "old-picks.txt";
  fs::create_hard_link(user_watchlist_file(), held_copy);
  struct stat before {};
  // The inode number identifies the file itself, not its path. The hard link keeps the old inode
  // in use, so the new file cannot be given the same number and the comparison below is
  // conclusive.
  ASSERT_EQ(::stat(user_watchlist_file().c_str(), &before), 0);

  type_and_add("brk.b");
  // The list is written out anew from its parsed symbols: the comment line is gone, msft is
  // upper-cased and the new pick comes last.
  EXPECT_EQ(picks_file(), "MSFT\nBRK-B\n");
  EXPECT_EQ(read_file(held_copy).text, "# mine\nmsft\n");
  struct stat after {};
  ASSERT_EQ(::stat(user_watchlist_file().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  // The new text is first written under another name. Any file here without .txt would be such a
  // leftover.
  for (const auto& entry : fs::directory_iterator(user_watchlist_file().parent_path())) {
    EXPECT_EQ(entry.path().extension(), ".txt") << "left behind: " << entry.path();
  }
  EXPECT_EQ(status().rfind("Added BRK-B. While the bot is running it reconciles within ~15 min", 0), 0u) << status();
  EXPECT_EQ(log_, std::vector<std::string>{"USER WATCHLIST: added BRK-B to UserWatchlist.txt."});
  EXPECT_TRUE(panel_->findChild<QLineEdit*>("user_wl_entry")->text().isEmpty());

  // This spelling becomes BRK-B and is found to be a duplicate. That is told as plain information,
  // not marked as bad.
  type_and_add("BRK/B");
  EXPECT_EQ(status(), "BRK-B is already on your User Selected Watchlist.");
  EXPECT_FALSE(panel_->status_is_bad());
  // Thirteen letters are one too many. The message quotes the entry trimmed but in the user's own
  // case, so the typing error can be recognised.
  type_and_add(" abcdefghijklm ");
  EXPECT_EQ(status(), "'abcdefghijklm' is not a valid ticker symbol.");
  EXPECT_TRUE(panel_->status_is_bad());
  type_and_add("AB CD");
  EXPECT_EQ(status(), "'AB CD' is not a valid ticker symbol.");
  type_and_add("ABCDEFGHIJKL");
  EXPECT_EQ(picks_file(), "MSFT\nBRK-B\nABCDEFGHIJKL\n");
  // Read back through the runner's own parser.
  EXPECT_EQ(live::_load_user_symbols(user_watchlist_file()), (std::vector<std::string>{"MSFT", "BRK-B", "ABCDEFGHIJKL"}));

  // A new pick shows once it is in the active watchlist; the pick MSFT already leads.
  const auto shown = panel_->shown_rows();
  // Only AAPL, MSFT and NVDA are active, so the two picks just added have no row yet.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], (WatchlistRow{"MSFT", "★ Your pick", "", "no"}));
  EXPECT_EQ(shown[1].ticker, "AAPL");
}

TEST_F(WatchlistPanelTest, AnUnreadableListIsNeverOverwritten) {
  ensure_dirs();
  // A list that exists but cannot be read (here a folder where the file belongs).
  fs::create_directories(user_watchlist_file() / "keep");
  // Taking the failed read for an empty list would replace the user's picks with AAPL alone.
  // Adding has to stop before the write, so there is no log line either.
  type_and_add("AAPL");
  EXPECT_EQ(status().rfind("Could not read UserWatchlist.txt", 0), 0u) << status();
  EXPECT_TRUE(panel_->status_is_bad());
  EXPECT_TRUE(fs::is_directory(user_watchlist_file() / "keep"));
  EXPECT_TRUE(log_.empty());
}

TEST_F(WatchlistPanelTest, RemoveTakesOnlyThePicks) {
  ensure_dirs();
  write_file_atomic(user_watchlist_file(), "MSFT\nNVDA\n");
  // The picks were written after the panel had loaded, so the table has to be rebuilt to know
  // them.
  panel_->refresh();
  click("user_wl_remove");
  EXPECT_EQ(status(), "Select a ticker in the list, then press 'Remove from my picks'.");

  select({"AAPL"});
  click("user_wl_remove");
  EXPECT_EQ(status(), "AAPL is a bot pick, not on your list — nothing to remove. (Bot picks rotate at the weekly "
                      "rebuild; Add a name to your picks to take control of it.)");
  // AMD joins the active list only to give a second bot pick, for the plural form of the message.
  write_file_atomic(week_ / "watchlist.txt", "AAPL\nMSFT\nNVDA\nAMD\n");
  panel_->refresh();
  select({"AAPL", "AMD"});
  click("user_wl_remove");
  EXPECT_EQ(status().rfind("AAPL, AMD are bot picks, not on your list", 0), 0u) << status();
  EXPECT_EQ(picks_file(), "MSFT\nNVDA\n");

  // In a mixed selection the pick is removed and the bot pick is named as ignored, instead of the
  // whole request being refused.
  select({"AAPL", "NVDA"});
  click("user_wl_remove");
  EXPECT_EQ(picks_file(), "MSFT\n");
  EXPECT_EQ(status().rfind("Removed NVDA from your picks.", 0), 0u);
  EXPECT_NE(status().find("'Sync Now' to apply.  (AAPL ignored — bot pick(s).)"), std::string::npos) << status();
  EXPECT_EQ(log_.back(), "USER WATCHLIST: removed NVDA from UserWatchlist.txt.");
  // The table follows, and a selection that survives the rebuild is kept.
  EXPECT_EQ(panel_->shown_rows()[0].ticker, "MSFT");
}

TEST_F(WatchlistPanelTest, RefreshKeepsTheSelectionAndMarksHeldAndEarnings) {
  // The clock stands at 10 March. The warning covers the next seven days inclusive: 17 March gives
  // YES, 18 March is a day too late, and 9 March is already past.
  live::EarningsRecord soon;
  soon.symbol = "AAPL";
  soon.next_earnings_date = "2026-03-17";  // exactly 7 days ahead
  soon.status = "ok";
  live::EarningsRecord late = soon;
  late.symbol = "MSFT";
  late.next_earnings_date = "2026-03-18";
  live::EarningsRecord past = soon;
  past.symbol = "TSLA";
  past.next_earnings_date = "2026-03-09";
  live::save_earnings_calendar(week_, {{"AAPL", soon}, {"MSFT", late}, {"TSLA", past}});
  // The row is selected before set_context() rebuilds the table. The selection must therefore be
  // restored by ticker, as the old items do not survive.
  select({"NVDA"});
  panel_->set_context({week_ / "watchlist.txt", week_, {"TSLA"}});
  const std::vector<WatchlistRow> expected{
      {"AAPL", "Bot pick", "", "YES — Tue 03/17"},
      {"MSFT", "Bot pick", "", "no"},
      {"NVDA", "Bot pick", "", "no"},
      {"TSLA", "off-list (held)", "● held", "no"},
  };
  EXPECT_EQ(panel_->shown_rows(), expected);
  auto* tree = panel_->findChild<QTreeWidget*>("user_wl_tree");
  ASSERT_EQ(tree->selectedItems().size(), 1);
  EXPECT_EQ(tree->selectedItems()[0]->text(0), "NVDA");
  // The origin of a row is stored beside its first column as plain data, so it can be told without
  // parsing the displayed text.
  EXPECT_EQ(tree->topLevelItem(0)->data(0, Qt::UserRole).toString(), "bot");
}

TEST_F(WatchlistPanelTest, SyncNowStartsTheOneShotOrLeavesTheMarker) {
  click("user_wl_sync");
  // With no runner alive the panel starts the sync itself and leaves no marker behind.
  EXPECT_EQ(sync_starts_, 1);
  EXPECT_EQ(status(), "Syncing now: reconciling the active watchlist with your User Selected Watchlist…");
  const fs::path marker = live::sync_request_path(user_watchlist_file());
  EXPECT_FALSE(fs::exists(marker));

  runner_alive_ = true;
  // A live runner must not get a second sync beside it. The count stays at 1, and the marker file
  // asks the runner to do the work.
  click("user_wl_sync");
  EXPECT_EQ(sync_starts_, 1);
  EXPECT_EQ(read_file(marker).text, "sync-requested\n");
  EXPECT_EQ(status().rfind("Sync requested — the running bot will apply your watchlist change within ~10 seconds", 0),
            0u);

  // The runner is still alive, but on a Saturday it is between sessions, so the promise of about
  // ten seconds would be wrong.
  clock_.set(from_eastern(date::local_days{year{2026} / 3 / 14} + 11h));  // Saturday
  click("user_wl_sync");
  EXPECT_EQ(status().rfind("Sync requested — but the bot is between sessions right now", 0), 0u) << status();

  // The marker cannot be written: said, nothing else done.
  fs::remove(marker);
  // The earlier marker is a file and had to be removed first. A folder with something in it now
  // holds the path, so writing the marker fails.
  fs::create_directories(marker / "x");
  click("user_wl_sync");
  EXPECT_EQ(status().rfind("Could not write the sync request: ", 0), 0u) << status();
  EXPECT_TRUE(panel_->status_is_bad());
}

}  // namespace
}  // namespace orvik::app::window
