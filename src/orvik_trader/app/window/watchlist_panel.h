#pragma once
// The Watchlist panel's body: the symbols the system watches this week with the investor's
// own picks first, marks on held symbols and on earnings within 7 days, and the editing of
// the picks in UserWatchlist.txt (replaced whole on every change, so the runner never
// reads half a list) with a Sync Now that asks the runner to apply them at once.
//
// An edit starts from the file as it is: a list that exists but cannot be read is never
// taken as empty and overwritten; the edit is refused and says why.
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvik_trader/clock.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace orvik::app::window {

namespace fs = std::filesystem;

inline constexpr const char* WATCHLIST_GOOD = "#0f766e";
inline constexpr const char* WATCHLIST_BAD = "#b91c1c";
inline constexpr const char* WATCHLIST_USER_ROW = "#0f766e";
inline constexpr const char* WATCHLIST_BOT_ROW = "#475569";

struct WatchlistRow {
  std::string ticker;
  std::string source;    // "★ Your pick", "Bot pick" or "off-list (held)"
  std::string position;  // "● held" or ""
  std::string earnings;  // "YES — Tue 03/10" or "no"
  bool operator==(const WatchlistRow&) const = default;
};

// What the main window knows and the panel reads at each refresh.
struct WatchlistContext {
  fs::path watchlist_path;  // the active week's watchlist file
  fs::path week_dir;        // the active week folder (earnings calendar)
  std::set<std::string> held;  // managed-position symbols of the last refresh, upper case
};

// The investor's picks written as the file holds them: one a line with a final line
// break, or nothing at all.
std::string user_tickers_text(const std::vector<std::string>& tickers);

// The ticker form an entry becomes (trimmed, upper case, "." and "/" as "-"), and whether
// it is one: 1 to 12 of A-Z, 0-9 and "-".
std::string user_entry_symbol(const std::string& entry);
bool is_user_ticker(const std::string& symbol);

// The table's rows. `picks`: the investor's picks; `active`: the active watchlist (the picks
// stand in when it is empty); `earnings`: symbol to its report date within the horizon.
std::vector<WatchlistRow> watchlist_rows(const std::vector<std::string>& picks, const std::vector<std::string>& active,
                                         const std::set<std::string>& held,
                                         const std::function<std::optional<date::year_month_day>(const std::string&)>& earnings);

// Whether the runner's regular-hours monitor would be running at `now` with the active
// week's materials present when `materials_ready`.
bool stop_monitor_active_at(SysTime now, bool materials_ready);

class WatchlistPanel : public QWidget {
  Q_OBJECT

 public:
  struct Hooks {
    // A Runtime Log line.
    std::function<void(const QString& line)> log;
    // Whether the window's runner child exists and has not exited.
    std::function<bool()> runner_alive;
    // Starts the runner once to reconcile the picks now (the window's mode options and
    // --reconcile-user-watchlist-now).
    std::function<void()> start_sync;
    // A failure to write UserWatchlist.txt, for the window's handler of failed actions; none:
    // the panel's status line says it.
    std::function<void(std::exception_ptr)> report_failure;
  };

  // `user_watchlist`: the picks file (none: the data folder's config/UserWatchlist.txt).
  WatchlistPanel(Clock& clock, Hooks hooks, std::optional<fs::path> user_watchlist = std::nullopt,
                 QWidget* parent = nullptr);

  // Takes what the main window's refresh found and rebuilds the table when its rows changed.
  void set_context(WatchlistContext context);
  void refresh();

  fs::path user_watchlist_path() const { return user_watchlist_; }
  // The picks in file order; empty on any failure (for showing only).
  std::vector<std::string> load_user_tickers() const;
  // The active week's watchlist, upper case; empty when missing or unreadable.
  std::vector<std::string> active_watchlist() const;
  std::vector<WatchlistRow> rows() const;
  std::vector<WatchlistRow> shown_rows() const;
  bool stop_monitor_active_now() const;

  // The buttons.
  void add();
  void remove();
  void sync_now();

  QString status_text() const;
  bool status_is_bad() const { return status_bad_; }

 private:
  void set_status(const QString& text, bool bad = false);
  void write_user_tickers(const std::vector<std::string>& tickers);
  // The picks for an edit: none (and the reason on the status line) when the file exists
  // but cannot be read.
  std::optional<std::vector<std::string>> picks_for_edit();
  void log(const std::string& line);

  Clock& clock_;
  Hooks hooks_;
  fs::path user_watchlist_;
  WatchlistContext context_;
  QTreeWidget* tree_ = nullptr;
  QLineEdit* entry_ = nullptr;
  QLabel* status_ = nullptr;
  bool status_bad_ = false;
};

}  // namespace orvik::app::window
