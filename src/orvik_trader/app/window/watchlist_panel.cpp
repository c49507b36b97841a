#include "orvik_trader/app/window/watchlist_panel.h"

#include <QAbstractItemView>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "orvik_trader/app/window/theme.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/market_calendar.h"
#include "orvik_trader/live/v1_4/sessions/wakeup_plan.h"
#include "orvik_trader/live/v1_4/sessions/weekly_build.h"
#include "orvik_trader/live/v1_4/state/user_lists.h"
#include "orvik_trader/live/v1_4_base/price_files.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::app::window {

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s8(const QString& s) { return s.toUtf8().toStdString(); }

constexpr std::size_t MAX_USER_TICKER = 12;
constexpr const char* USER_PICK = "★ Your pick";
constexpr const char* BOT_PICK = "Bot pick";
constexpr const char* OFF_LIST = "off-list (held)";
constexpr const char* HELD = "● held";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string earnings_cell(const std::optional<date::year_month_day>& day) {
  if (!day) return "no";
  return "YES — " + date::format("%a %m/%d", date::sys_days(*day));
}

QFont ui_font(int points) {
  QFont f("Segoe UI");
  f.setPointSize(points);
  return f;
}

// "H:MM" of a time of day `shift` earlier.
std::string earlier(int hour, int minute, std::chrono::hours shift) {
  const int total = hour * 60 + minute - static_cast<int>(shift.count()) * 60;
  return std::to_string(total / 60) + ":" + (total % 60 < 10 ? "0" : "") + std::to_string(total % 60);
}

}  // namespace

std::string user_tickers_text(const std::vector<std::string>& tickers) {
  std::string out;
  for (const auto& t : tickers) out += t + "\n";
  return out;
}

std::string user_entry_symbol(const std::string& entry) {
  std::string symbol = ascii_upper(trim(entry));
  std::replace(symbol.begin(), symbol.end(), '.', '-');
  std::replace(symbol.begin(), symbol.end(), '/', '-');
  return symbol;
}

bool is_user_ticker(const std::string& symbol) {
  if (symbol.empty() || symbol.size() > MAX_USER_TICKER) return false;
  return std::all_of(symbol.begin(), symbol.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::vector<WatchlistRow> watchlist_rows(
    const std::vector<std::string>& picks_in, const std::vector<std::string>& active,
    const std::set<std::string>& held,
    const std::function<std::optional<date::year_month_day>(const std::string&)>& earnings) {
  std::vector<std::string> picks;
  for (const auto& p : picks_in) picks.push_back(ascii_upper(p));
  const std::set<std::string> pick_set(picks.begin(), picks.end());
  std::vector<std::string> names;
  for (const auto& n : active) names.push_back(ascii_upper(n));
  if (names.empty()) names = picks;

  std::vector<std::string> ordered;
  for (const auto& n : names) {
    if (pick_set.count(n)) ordered.push_back(n);
  }
  for (const auto& n : names) {
    if (!pick_set.count(n)) ordered.push_back(n);
  }
  std::vector<std::string> off_list;
  for (const auto& h : held) {  // a set: already in alphabetical order
    if (std::find(ordered.begin(), ordered.end(), h) == ordered.end()) off_list.push_back(h);
  }

  std::vector<WatchlistRow> rows;
  for (const auto& n : ordered) {
    rows.push_back({n, pick_set.count(n) ? USER_PICK : BOT_PICK, held.count(n) ? HELD : "", earnings_cell(earnings(n))});
  }
  for (const auto& h : off_list) rows.push_back({h, OFF_LIST, HELD, earnings_cell(earnings(h))});
  return rows;
}

bool stop_monitor_active_at(SysTime now, bool materials_ready) {
  try {
    const EasternTime et = to_eastern(now);
    const date::year_month_day day = eastern_date(now);
    const std::chrono::hours shift = live::is_early_close(day) ? live::EARLY_CLOSE_SHIFT : std::chrono::hours(0);
    live::WakeupTimes times;
    times.decision_time = earlier(15, 55, shift);
    times.maintenance_time = earlier(16, 30, shift);
    times.sleep_time = earlier(16, 35, shift);
    return live::plan_v1_4_wakeup(et, live::is_trading_day(day), false, materials_ready, times).should_run_stop_monitor;
  } catch (...) {
    return false;
  }
}

WatchlistPanel::WatchlistPanel(Clock& clock, Hooks hooks, std::optional<fs::path> user_watchlist, QWidget* parent)
    : QWidget(parent), clock_(clock), hooks_(std::move(hooks)),
      user_watchlist_(user_watchlist ? *user_watchlist : user_watchlist_file()) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* body = new QWidget;
  auto* grid = new QHBoxLayout(body);
  grid->setContentsMargins(10, 6, 10, 6);
  grid->setSpacing(12);

  tree_ = new QTreeWidget;
  tree_->setObjectName("user_wl_tree");
  tree_->setColumnCount(4);
  tree_->setHeaderLabels({"Ticker", "Source", "Position", QString::fromUtf8("Earnings ≤7d")});
  tree_->setRootIsDecorated(false);
  tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tree_->setColumnWidth(0, 90);
  tree_->setColumnWidth(1, 160);
  tree_->setColumnWidth(2, 100);
  tree_->setColumnWidth(3, 130);
  // The heading in the theme's navy wherever the panel is shown: made before it is put into
  // the window, the table kept the toolkit's light heading.
  tree_->header()->setStyleSheet(table_heading_style_sheet());
  tree_->setMinimumHeight(tree_->fontMetrics().height() * 8 + tree_->header()->sizeHint().height() + 12);
  grid->addWidget(tree_, 1);

  auto* side = new QVBoxLayout;
  side->addWidget(new QLabel("Add to your picks:"));
  entry_ = new QLineEdit;
  entry_->setObjectName("user_wl_entry");
  entry_->setFont(ui_font(10));
  entry_->setFixedWidth(entry_->fontMetrics().averageCharWidth() * 16 + 12);
  side->addWidget(entry_);
  auto* add_button = new QPushButton("Add");
  add_button->setObjectName("user_wl_add");
  auto* remove_button = new QPushButton("Remove from my picks");
  remove_button->setObjectName("user_wl_remove");
  auto* sync_button = new QPushButton("Sync Now");
  sync_button->setObjectName("user_wl_sync");
  side->addWidget(add_button);
  side->addWidget(remove_button);
  side->addSpacing(8);
  side->addWidget(sync_button);
  auto* help = new QLabel(QString::fromUtf8(
      "★ = your pick (top priority)\nBot = bot-selected\nAdd/Remove affects only your picks"));
  side->addWidget(help);
  side->addStretch(1);
  grid->addLayout(side);
  outer->addWidget(body);

  status_ = new QLabel;
  status_->setObjectName("user_wl_status");
  status_->setFont(ui_font(9));
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_->setContentsMargins(12, 2, 12, 8);
  set_status("");
  outer->addWidget(status_);

  connect(add_button, &QPushButton::clicked, this, [this] { add(); });
  connect(entry_, &QLineEdit::returnPressed, this, [this] { add(); });
  connect(remove_button, &QPushButton::clicked, this, [this] { remove(); });
  connect(sync_button, &QPushButton::clicked, this, [this] { sync_now(); });
}

QString WatchlistPanel::status_text() const { return status_->text(); }

void WatchlistPanel::set_status(const QString& text, bool bad) {
  status_bad_ = bad;
  status_->setText(text);
  status_->setStyleSheet(QString("background: #ffffff; color: %1;").arg(bad ? WATCHLIST_BAD : WATCHLIST_GOOD));
}

void WatchlistPanel::log(const std::string& line) {
  if (hooks_.log) hooks_.log(q(line));
}

void WatchlistPanel::set_context(WatchlistContext context) {
  context_ = std::move(context);
  refresh();
}

std::vector<std::string> WatchlistPanel::load_user_tickers() const {
  try {
    return live::_load_user_symbols(user_watchlist_);
  } catch (...) {
    return {};
  }
}

std::optional<std::vector<std::string>> WatchlistPanel::picks_for_edit() {
  try {
    return live::_load_user_symbols(user_watchlist_);
  } catch (...) {
    set_status(q("Could not read " + user_watchlist_.filename().string() + " (" +
                 describe(std::current_exception()) + "); nothing was changed."),
               true);
    return std::nullopt;
  }
}

void WatchlistPanel::write_user_tickers(const std::vector<std::string>& tickers) {
  // The runner reads the file at its own times: it sees the old list or the new one.
  write_file_atomic(user_watchlist_, user_tickers_text(tickers));
}

std::vector<std::string> WatchlistPanel::active_watchlist() const {
  try {
    if (context_.watchlist_path.empty()) return {};
    std::vector<std::string> names = live::load_watchlist(context_.watchlist_path);
    for (auto& n : names) n = ascii_upper(n);
    return names;
  } catch (...) {
    return {};
  }
}

std::vector<WatchlistRow> WatchlistPanel::rows() const {
  const std::vector<std::string> picks = load_user_tickers();
  const std::vector<std::string> active = active_watchlist();
  std::vector<std::string> wanted = active.empty() ? picks : active;
  wanted.insert(wanted.end(), context_.held.begin(), context_.held.end());
  for (auto& w : wanted) w = ascii_upper(w);
  const std::map<std::string, date::year_month_day> earnings =
      context_.week_dir.empty() ? std::map<std::string, date::year_month_day>{}
                                : live::upcoming_earnings_by_symbol(context_.week_dir, wanted, clock_, 7);
  return watchlist_rows(picks, active, context_.held, [&](const std::string& symbol) -> std::optional<date::year_month_day> {
    auto it = earnings.find(symbol);
    if (it == earnings.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<WatchlistRow> WatchlistPanel::shown_rows() const {
  std::vector<WatchlistRow> out;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = tree_->topLevelItem(i);
    out.push_back({s8(item->text(0)), s8(item->text(1)), s8(item->text(2)), s8(item->text(3))});
  }
  return out;
}

void WatchlistPanel::refresh() {
  try {
    const std::vector<WatchlistRow> fresh = rows();
    if (fresh == shown_rows()) return;
    std::set<std::string> selected;
    for (const QTreeWidgetItem* item : tree_->selectedItems()) selected.insert(s8(item->text(0)));
    tree_->clear();
    for (const auto& row : fresh) {
      auto* item = new QTreeWidgetItem({q(row.ticker), q(row.source), q(row.position), q(row.earnings)});
      const bool user = row.source.rfind("★", 0) == 0;
      item->setData(0, Qt::UserRole, user ? "user" : "bot");
      for (int c = 0; c < 4; ++c) item->setForeground(c, QColor(user ? WATCHLIST_USER_ROW : WATCHLIST_BOT_ROW));
      tree_->addTopLevelItem(item);
      if (selected.count(row.ticker)) item->setSelected(true);
    }
  } catch (...) {
  }
}

bool WatchlistPanel::stop_monitor_active_now() const {
  std::error_code ec;
  const bool ready = !context_.watchlist_path.empty() && fs::exists(context_.watchlist_path, ec);
  return stop_monitor_active_at(clock_.utc_now(), ready);
}

void WatchlistPanel::add() {
  const std::string typed = trim(s8(entry_->text()));
  const std::string symbol = user_entry_symbol(typed);
  if (symbol.empty()) return;
  if (!is_user_ticker(symbol)) {
    set_status(q("'" + typed + "' is not a valid ticker symbol."), true);
    return;
  }
  auto picks = picks_for_edit();
  if (!picks) return;
  if (std::find(picks->begin(), picks->end(), symbol) != picks->end()) {
    entry_->clear();
    set_status(q(symbol + " is already on your User Selected Watchlist."));
    return;
  }
  picks->push_back(symbol);
  try {
    write_user_tickers(*picks);
  } catch (...) {
    if (hooks_.report_failure) {
      hooks_.report_failure(std::current_exception());
    } else {
      set_status(q("Could not save: " + describe(std::current_exception())), true);
    }
    return;
  }
  entry_->clear();
  refresh();
  set_status(q("Added " + symbol +
               ". While the bot is running it reconciles within ~15 min during market hours (builds 1d zones "
               "through the last close, then it is entry-eligible at 3:55). Press 'Sync Now' to apply immediately "
               "when the bot is idle."));
  log("USER WATCHLIST: added " + symbol + " to UserWatchlist.txt.");
}

void WatchlistPanel::remove() {
  std::vector<std::string> selected;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = tree_->topLevelItem(i);
    if (item->isSelected()) selected.push_back(s8(item->text(0)));
  }
  if (selected.empty()) {
    set_status("Select a ticker in the list, then press 'Remove from my picks'.", true);
    return;
  }
  auto picks = picks_for_edit();
  if (!picks) return;
  std::set<std::string> pick_set;
  for (const auto& p : *picks) pick_set.insert(ascii_upper(p));
  std::vector<std::string> own, others;
  for (const auto& s : selected) (pick_set.count(ascii_upper(s)) ? own : others).push_back(s);
  if (own.empty()) {
    set_status(q(joined(others) + (others.size() == 1 ? " is a bot pick" : " are bot picks") +
                 ", not on your list — nothing to remove. (Bot picks rotate at the weekly rebuild; Add a name to "
                 "your picks to take control of it.)"),
               true);
    return;
  }
  std::set<std::string> drop;
  for (const auto& o : own) drop.insert(ascii_upper(o));
  std::vector<std::string> kept;
  for (const auto& p : *picks) {
    if (!drop.count(ascii_upper(p))) kept.push_back(p);
  }
  try {
    write_user_tickers(kept);
  } catch (...) {
    if (hooks_.report_failure) {
      hooks_.report_failure(std::current_exception());
    } else {
      set_status(q("Could not save: " + describe(std::current_exception())), true);
    }
    return;
  }
  refresh();
  std::string text =
      "Removed " + joined(own) +
      " from your picks. On the next reconcile it loses your priority but is KEPT (demoted below your names) if it "
      "still qualifies on the bot's own selection. If it no longer qualifies it is delisted from new BUYs — but any "
      "OPEN position keeps being fully managed (CPP ratchet, stop, ETH) and is NEVER closed just because you "
      "removed the name; it exits only via the bot's own logic or if you close it manually at the broker. 'Sync "
      "Now' to apply.";
  if (!others.empty()) text += "  (" + joined(others) + " ignored — bot pick(s).)";
  set_status(q(text));
  log("USER WATCHLIST: removed " + joined(own) + " from UserWatchlist.txt.");
}

void WatchlistPanel::sync_now() {
  if (hooks_.runner_alive && hooks_.runner_alive()) {
    try {
      write_file_atomic(live::sync_request_path(user_watchlist_), "sync-requested\n");
    } catch (...) {
      set_status(q("Could not write the sync request: " + describe(std::current_exception())), true);
      return;
    }
    if (stop_monitor_active_now()) {
      set_status(
          "Sync requested — the running bot will apply your watchlist change within ~10 seconds (remove/add "
          "tickers + build zones for new names).");
    } else {
      set_status(
          "Sync requested — but the bot is between sessions right now (sleeping until its next wake), so it will "
          "NOT apply within ~10 seconds. Your change is saved and will be applied at the next scheduled wake "
          "(pre-market), when the bot reconciles the watchlist automatically.");
    }
    return;
  }
  set_status("Syncing now: reconciling the active watchlist with your User Selected Watchlist…");
  if (hooks_.start_sync) hooks_.start_sync();
}

}  // namespace orvik::app::window
