#include "orvik_trader/app/window/main_window.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaMethod>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/app/support_logs.h"
#include "orvik_trader/app/updates/install.h"
#include "orvik_trader/app/updates/manifest.h"
#include "orvik_trader/app/window/header_bar.h"
#include "orvik_trader/app/window/theme.h"
#include "orvik_trader/app/window/theme_text.h"
#include "orvik_trader/app/window/traffic_ribbon.h"
#include "orvik_trader/app/window/ui_pump.h"
#include "orvik_trader/config.h"
#include "orvik_trader/env.h"
#include "orvik_trader/error.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/week_state.h"
#include "orvik_trader/materials/hub_client.h"
#include "orvik_trader/paths.h"

namespace orvik::app::window {

namespace {

// The Runtime Log's property: it follows its newest line.
constexpr const char* LOG_FOLLOWS = "orvik_follows_end";

QString q(const std::string& s) { return QString::fromStdString(s); }

QPushButton* button(const QString& text, QWidget* parent, const char* style = nullptr) {
  auto* b = new QPushButton(text, parent);
  if (style != nullptr) set_style(b, style);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QLabel* label(const QString& text, QWidget* parent, const char* style) {
  auto* l = new QLabel(text, parent);
  set_style(l, style);
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return l;
}

QTreeWidget* table(QWidget* parent, const std::vector<std::tuple<QString, int>>& columns, int rows) {
  auto* t = new QTreeWidget(parent);
  t->setColumnCount(static_cast<int>(columns.size()));
  QStringList headings;
  for (const auto& [heading, width] : columns) headings << heading;
  t->setHeaderLabels(headings);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    t->setColumnWidth(i, std::get<1>(columns[static_cast<std::size_t>(i)]));
    t->headerItem()->setTextAlignment(i, Qt::AlignLeft | Qt::AlignVCenter);
  }
  t->setRootIsDecorated(false);
  t->setUniformRowHeights(true);
  t->setFixedHeight(30 + rows * 26);
  return t;
}

// Labels wrap at their width, never below 300 px nor beyond the cap.
void _wrap_to_width(QLabel* first, int cap, std::initializer_list<QLabel*> others = {}) {
  auto apply = [cap](QLabel* l) {
    l->setWordWrap(true);
    l->setMinimumWidth(std::min(300, cap));
    l->setMaximumWidth(cap);
  };
  apply(first);
  for (QLabel* l : others) apply(l);
}

}  // namespace

bool is_countdown_line(std::string_view text) {
  return text.find("Waiting for") != std::string_view::npos && text.find("Time remaining:") != std::string_view::npos;
}

QRect window_geometry(QSize screen) {
  int w = std::clamp(screen.width() - 16, 900, 1340);
  int h = std::clamp(screen.height() - 104, 480, 800);
  // Floor division, as the left edge may come out negative before it is limited.
  int left = static_cast<int>(std::floor((screen.width() - w - 16) / 2.0));
  left = std::clamp(left, 0, 40);
  return {left, 0, w, h};
}

int autostart_delay_ms(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 4000;
  auto seconds = parse_float(*text);
  if (!seconds || !std::isfinite(*seconds)) return 4000;
  double ms = std::trunc(*seconds * 1000.0);
  if (ms > 1e9) return 1'000'000'000;
  if (ms < -1e9) return -1'000'000'000;
  return static_cast<int>(ms);
}

std::pair<std::string, int> _load_ibkr_endpoint(const fs::path& settings_path) {
  try {
    Settings settings = Settings::from_env(settings_path);
    return {settings.host, settings.port};
  } catch (...) {
    return {"127.0.0.1", 7497};
  }
}

live::V13Config _load_config() {
  return live::make_v13_config(live::v1_4::resolve_week_dir(), live::V1Limits{});
}

std::string version_chip_text() { return "v" + program_version(); }

BotGui::BotGui(BotGuiOptions options) : _options(std::move(options)), _settings_path(env_file()) {
  // 1. The window and its hand-off queue.
  _pump = UiPump::create(this);
  // 2. Product name and title.
  _product = env_get_trimmed("SIVRA_PROFILE_NAME").value_or("Orvik Trader");
  setWindowTitle(q(_product + " v" + program_version()));
  // 3. Size and place.
  QSize screen = _options.screen.value_or(QSize(1366, 768));
  if (!_options.screen) {
    if (QScreen* primary = QGuiApplication::primaryScreen()) screen = primary->size();
  }
  QRect place = window_geometry(screen);
  resize(place.size());
  move(place.topLeft());
  setStyleSheet(QStringLiteral("QMainWindow { background-color: %1; }").arg(C.bg));
}

BotGui::~BotGui() {
  if (_pump) _pump->close();
}

std::optional<int> BotGui::open() {
  // 5. A staged update installs now and restarts the window.
  if (updates::apply_pending_if_any([](std::string_view line) { std::fputs((std::string(line) + "\n").c_str(), stdout); })) {
    return 0;
  }
  // 6. First run: the wizard with the window hidden.
  if (is_first_run(_settings_path)) {
    hide();
    bool done = false;
    if (_options.first_run_wizard) {
      done = _options.first_run_wizard(*this, materials::materials_url());
    } else {
      std::fputs("Orvik Trader setup is not available in this build.\n", stderr);
    }
    if (!done) {
      if (_options.first_run_wizard) std::fputs("Orvik Trader setup was cancelled.\n", stderr);
      return 1;
    }
    show();
  }
  // 7. The week's configuration and the broker endpoint.
  config_obj = _load_config();
  std::tie(_ibkr_host, _ibkr_port) = _load_ibkr_endpoint(_settings_path);
  // 9. The layout.
  _build_ui();
  // 12. The deactivation check shortly after opening.
  QTimer::singleShot(700, this, [this] { emit deactivation_check_due(); });
  // 13. Automatic start.
  _autostart_delay_ms = autostart_delay_ms(env_get_trimmed("ORVIK_AUTOSTART_DELAY_S").value_or(""));
  _autostart_pending = false;
  if (_autostart_delay_ms > 0) {
    try {
      _autostart_pending = autostart_enabled(_settings_path);
    } catch (...) {
      _autostart_pending = false;
    }
    QTimer::singleShot(_autostart_delay_ms, this, [this] {
      _autostart_pending = false;
      emit autostart_due();
    });
  }
  return std::nullopt;
}

void BotGui::_build_ui() {
  apply_theme(this);
  auto* central = new QWidget(this);
  auto* outer = new QVBoxLayout(central);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  setCentralWidget(central);

  header = new HeaderBar(central, q(_product));
  header->set_version(q(version_chip_text()));
  outer->addWidget(header);

  auto* ribbon_row = new QWidget(central);
  auto* ribbon_layout = new QVBoxLayout(ribbon_row);
  ribbon_layout->setContentsMargins(14, 6, 14, 0);
  traffic = new TrafficRibbon(ribbon_row);
  ribbon_layout->addWidget(traffic);
  outer->addWidget(ribbon_row);

  _main_canvas = new QScrollArea(central);
  _main_canvas->setFrameShape(QFrame::NoFrame);
  _main_canvas->setWidgetResizable(true);
  _main_canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("content"));
  auto* grid = new QGridLayout(content);
  grid->setContentsMargins(14, 14, 14, 14);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 2);
  grid->setColumnStretch(2, 1);
  grid->setRowStretch(2, 1);
  _main_canvas->setWidget(content);
  outer->addWidget(_main_canvas, 1);

  // Action Panel. A long day's list scrolls inside the panel from its top, so the date and
  // the "Next:" line stay in view and the last actions are never cut off.
  action = _panel(content, grid, "Action Panel", 0, 0, 2);
  action_scroll = new QScrollArea(action);
  action_scroll->setFrameShape(QFrame::NoFrame);
  action_scroll->setWidgetResizable(true);
  action_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  action_scroll->setMinimumHeight(ACTION_PANEL_MIN_HEIGHT);
  action_scroll->setMaximumHeight(ACTION_PANEL_MAX_HEIGHT);
  action_scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QWidget#qt_scrollarea_viewport, QWidget#action_body { background-color: %1; }")
          .arg(C.card));
  auto* action_body = new QWidget;
  action_body->setObjectName(QStringLiteral("action_body"));
  auto* action_layout = new QVBoxLayout(action_body);
  action_layout->setContentsMargins(0, 0, 0, 0);
  action_layout->setSpacing(0);
  frozen_banner = label({}, action_body, "Frozen.TLabel");
  paused_banner = label({}, action_body, "Paused.TLabel");
  action_text = label({}, action_body, "Body.TLabel");
  for (QLabel* l : {frozen_banner, paused_banner, action_text}) l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  frozen_banner->hide();
  paused_banner->hide();
  action_layout->addWidget(frozen_banner);
  action_layout->addWidget(paused_banner);
  action_text->setContentsMargins(12, 8, 12, 8);
  action_layout->addWidget(action_text);
  action_layout->addStretch(1);
  action_scroll->setWidget(action_body);
  qobject_cast<QVBoxLayout*>(action->layout())->addWidget(action_scroll, 1);
  // The banners carry their look themselves: through the window's sheet alone they were
  // drawn in the toolkit's default font and colours once shown.
  frozen_banner->setStyleSheet(label_style_sheet("Frozen.TLabel"));
  paused_banner->setStyleSheet(label_style_sheet("Paused.TLabel"));
  action_text->setStyleSheet(label_style_sheet("Body.TLabel"));
  _wrap_to_width(action_text, 900, {frozen_banner, paused_banner});

  // Fundamentals.
  QFrame* fundamentals = _panel(content, grid, "Fundamentals", 0, 2);
  auto* tiles = new QWidget(fundamentals);
  fund_vals = stat_tiles(tiles, {{"regime", "Market Regime"},
                                 {"regime_src", "Regime as of"},
                                 {"el_mode", "Margin Mode"},
                                 {"available", "Available Funds"},
                                 {"netliq", "Net Liquidation"},
                                 {"excess", "Excess Liquidity"},
                                 {"positions", "Open Positions"},
                                 {"updated", "Updated (ET)"}});
  fundamentals->layout()->addWidget(tiles);
  // The row is as tall as the Action Panel: the spare height goes below the tiles, so the
  // title stays right under its accent strip.
  qobject_cast<QVBoxLayout*>(fundamentals->layout())->addStretch(1);

  _build_controls(grid, content);

  // Runtime Log.
  QFrame* log_panel = _panel(content, grid, "Runtime Log", 1, 1, 2);
  log_box = new QPlainTextEdit(log_panel);
  log_box->setReadOnly(true);
  log_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log_box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  log_box->setMaximumBlockCount(LOG_MAX_LINES);
  QFont mono(MONO_FONT);
  mono.setPointSize(9);
  mono.setStyleHint(QFont::Monospace);
  log_box->setFont(mono);
  log_box->setMinimumHeight(11 * QFontMetrics(mono).lineSpacing() + 16);
  style_log(log_box);
  // The log follows its newest line until the investor scrolls away from the end. Whether it
  // follows is kept, not worked out from the bar at each line: a box that was resized or laid
  // out again since has a new end, and the old position no longer reads as "at the end".
  log_box->setProperty(LOG_FOLLOWS, true);
  {
    QPlainTextEdit* box = log_box;
    QScrollBar* bar = log_box->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, box, [box, bar](int value) {
      box->setProperty(LOG_FOLLOWS, value >= bar->maximum());
    });
    connect(bar, &QScrollBar::rangeChanged, box, [box, bar](int, int maximum) {
      if (box->property(LOG_FOLLOWS).toBool() && bar->value() != maximum) bar->setValue(maximum);
    });
  }
  auto* log_wrap = new QVBoxLayout;
  log_wrap->setContentsMargins(10, 8, 10, 8);
  log_wrap->addWidget(log_box);
  qobject_cast<QVBoxLayout*>(log_panel->layout())->addLayout(log_wrap, 1);

  // Open Positions and Stops.
  QFrame* positions_panel = _panel(content, grid, "Open Positions and Stops", 2, 0, 3);
  positions = table(positions_panel,
                    {{"Ticker", 80}, {"Qty", 80}, {"Entry Date", 130}, {"Entry Price", 130},
                     {"Current Value", 130}, {"Stop Loss", 130}, {"Status", 130}},
                    14);
  set_tag_colour(positions, "filled", QColor(C.green_dk));
  set_tag_colour(positions, "closed", QColor(C.muted));
  // Positions outside the book: amber with a stop at the broker, red without one.
  set_tag_colour(positions, "outside", QColor(QStringLiteral("#b45309")));
  set_tag_colour(positions, "unprotected", QColor(QStringLiteral("#b91c1c")));
  auto* positions_wrap = new QVBoxLayout;
  positions_wrap->setContentsMargins(10, 8, 10, 8);
  positions_wrap->addWidget(positions);
  qobject_cast<QVBoxLayout*>(positions_panel->layout())->addLayout(positions_wrap);

  // Watchlist and Email Alerts.
  watchlist_frame = _panel(content, grid, "Watchlist  —  ★ your picks  +  bot picks", 3, 0, 3);
  alerts_panel = _panel(content, grid, "Email Alerts", 4, 0, 3);

  _update_user_control_buttons();
  // The wheel is handled for every widget of the panel area at once.
  QCoreApplication::instance()->installEventFilter(this);
  emit layout_built();
}

QFrame* BotGui::_panel(QWidget* parent, QGridLayout* grid, const std::string& title, int row, int column, int colspan) {
  auto* frame = new QFrame(parent);
  set_style(frame, "Panel.TFrame");
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(4);
  panel_title(frame, title);
  frame->setContentsMargins(0, 4, 0, 4);
  grid->addWidget(frame, row, column, 1, colspan);
  return frame;
}

void BotGui::_build_controls(QGridLayout* grid, QWidget* content) {
  auto* controls = new QFrame(content);
  set_style(controls, "Panel.TFrame");
  auto* box = new QVBoxLayout(controls);
  box->setContentsMargins(12, 12, 12, 12);
  box->setSpacing(4);
  panel_title(controls, "Controls");
  auto* cell = new QWidget(content);
  auto* cell_layout = new QVBoxLayout(cell);
  cell_layout->setContentsMargins(0, 8, 8, 8);
  cell_layout->addWidget(controls);
  grid->addWidget(cell, 1, 0);

  mode_banner = new QLabel(controls);
  mode_banner->setAlignment(Qt::AlignCenter);
  mode_banner->setStyleSheet(QStringLiteral("QLabel { font-family: \"%1\"; font-size: 10pt; font-weight: bold; padding: 4px 0px; }").arg(UI_FONT));
  _wrap_to_width(mode_banner, 900);
  box->addSpacing(8);
  box->addWidget(mode_banner);
  box->addSpacing(2);

  start_button = button(QStringLiteral("▶ Start Bot (runs continuously)"), controls, "Go.TButton");
  connect(start_button, &QPushButton::clicked, this, [this] { emit trading_toggle_requested(); });
  box->addWidget(start_button);
  box->addSpacing(6);
  box->addWidget(label(QStringLiteral("EMERGENCY CONTROLS"), controls, "Muted.TLabel"));
  pause_button = button({}, controls, "Warn.TButton");
  connect(pause_button, &QPushButton::clicked, this, [this] { emit pause_toggle_requested(); });
  flatten_button = button({}, controls, "Danger.TButton");
  connect(flatten_button, &QPushButton::clicked, this, [this] { emit flatten_toggle_requested(); });
  box->addWidget(pause_button);
  box->addWidget(flatten_button);

  auto* flat = new QFrame(controls);
  set_style(flat, "Flat.TFrame");
  auto* flat_box = new QVBoxLayout(flat);
  flat_box->setContentsMargins(0, 0, 0, 0);
  flat_box->setSpacing(4);
  mode_button = button({}, flat);
  connect(mode_button, &QPushButton::clicked, this, [this] { emit live_mode_toggle_requested(); });
  flat_box->addWidget(mode_button);
  version_slot = new QWidget(flat);
  auto* slot_box = new QVBoxLayout(version_slot);
  slot_box->setContentsMargins(0, 0, 0, 0);
  flat_box->addWidget(version_slot);
  autostart_var = new QCheckBox(QStringLiteral("Start the bot automatically when Orvik Trader opens (recommended)"), flat);
  bool autostart = true;
  try {
    autostart = autostart_enabled(_settings_path);
  } catch (...) {
  }
  autostart_var->setChecked(autostart);
  connect(autostart_var, &QCheckBox::toggled, this, [this](bool on) { emit autostart_toggled(on); });
  flat_box->addWidget(autostart_var);
  box->addWidget(flat);

  auto* refresh = button(QStringLiteral("Refresh View"), controls);
  connect(refresh, &QPushButton::clicked, this, [this] { emit refresh_requested(); });
  box->addWidget(refresh);

  advanced_toggle = new QCheckBox(QStringLiteral("Show advanced (operator) controls"), controls);
  _advanced_shown = advanced_toggle;
  advanced_toggle->setChecked(env_get_trimmed("ORVIK_ADVANCED_UI").value_or("") == "1");
  connect(advanced_toggle, &QCheckBox::toggled, this, [this] { _toggle_advanced(); });
  box->addWidget(advanced_toggle);

  advanced_frame = new QFrame(controls);
  set_style(advanced_frame, "Flat.TFrame");
  auto* adv = new QVBoxLayout(advanced_frame);
  adv->setContentsMargins(0, 2, 0, 4);
  send_mode = new QCheckBox(QStringLiteral("SEND orders to IBKR (uncheck = what-if preview: NO orders, NO stop repairs)"),
                            advanced_frame);
  send_mode->setChecked(true);
  connect(send_mode, &QCheckBox::toggled, this, [this] { emit mode_banner_update_requested(); });
  adv->addWidget(send_mode);
  auto* eth_row = new QHBoxLayout;
  eth_on = new QCheckBox(QStringLiteral("ETH stop monitor — mode:"), advanced_frame);
  eth_on->setChecked(true);
  connect(eth_on, &QCheckBox::toggled, this, [this] { emit refresh_requested(); });
  eth_mode = new QComboBox(advanced_frame);
  eth_mode->addItems({QStringLiteral("alert_only"), QStringLiteral("controlled"), QStringLiteral("emergency")});
  eth_mode->setCurrentText(QStringLiteral("controlled"));
  // The wheel over the menu scrolls the page (see eventFilter), never changes the mode.
  eth_mode->setFocusPolicy(Qt::StrongFocus);
  eth_row->addWidget(eth_on);
  eth_row->addWidget(eth_mode);
  eth_row->addStretch(1);
  adv->addLayout(eth_row);
  run_decision_button = button(QStringLiteral("Run Decision Now (one-shot; refused while the bot runs)"), advanced_frame);
  connect(run_decision_button, &QPushButton::clicked, this, [this] {
    emit one_shot_requested({QStringLiteral("--run-now"), QStringLiteral("--skip-after-close-maintenance")}, true);
  });
  stop_check_button = button(QStringLiteral("Stop Check Now (one-shot; refused while the bot runs)"), advanced_frame);
  connect(stop_check_button, &QPushButton::clicked, this,
          [this] { emit one_shot_requested({QStringLiteral("--stop-check-now")}, false); });
  adv->addWidget(run_decision_button);
  adv->addWidget(stop_check_button);
  advanced_frame->hide();
  box->addWidget(advanced_frame);
  _toggle_advanced();

  broker_status = label(QStringLiteral("Broker: waiting for runner heartbeat"), controls, "Status.TLabel");
  data_status = label(QStringLiteral("● Market data: checking…"), controls, "Status.TLabel");
  eth_status = label(QStringLiteral("● ETH monitor: off"), controls, "Body.TLabel");
  heartbeat_status = label(QStringLiteral("Heartbeat: waiting"), controls, "Body.TLabel");
  box->addSpacing(12);
  for (QLabel* l : {broker_status, data_status, eth_status, heartbeat_status}) box->addWidget(l);
  for (QLabel* l : {data_status, eth_status, heartbeat_status}) l->setWordWrap(true);
  data_status->setMaximumWidth(300);
  eth_status->setMaximumWidth(300);
  box->addStretch(1);
}

void BotGui::_toggle_advanced() {
  try {
    if (advanced_frame == nullptr || _advanced_shown.isNull()) return;
    advanced_frame->setVisible(_advanced_shown->isChecked());
  } catch (...) {
  }
}

namespace {

// The height-for-width count of a layout gives each wrapped label the layout's whole width,
// though a label with a maximum width is laid out at that width and wraps to more lines
// there: the frame came out that many lines short, and the layout squeezed them out of its
// rows (the auto-start box under Refresh View). The lines the count left out.
int capped_wrap_shortfall(const QWidget* frame) {
  const QLayout* layout = frame->layout();
  if (layout == nullptr) return 0;
  const QMargins margins = layout->contentsMargins();
  const int inner = frame->contentsRect().width() - margins.left() - margins.right();
  int shortfall = 0;
  for (int i = 0; i < layout->count(); ++i) {
    const QWidget* w = layout->itemAt(i)->widget();
    if (w == nullptr || w->isHidden() || !w->hasHeightForWidth() || w->maximumWidth() >= inner) continue;
    shortfall += std::max(0, w->heightForWidth(w->maximumWidth()) - w->heightForWidth(inner));
  }
  return shortfall;
}

}  // namespace

void BotGui::_fit_content_height() {
  // The scrolling area sizes the panels from their plain minimum heights, which leave out
  // what wrapped labels need at the actual width; the layouts then squeezed the shortfall
  // out of whatever could give (a button down to a sliver, a panel's text under its
  // neighbour). The content is made as tall as its layout needs at the width it has.
  if (_main_canvas == nullptr || _main_canvas->widget() == nullptr) return;
  QWidget* content = _main_canvas->widget();
  QLayout* layout = content->layout();
  if (layout == nullptr || !layout->hasHeightForWidth()) return;
  const int needed =
      std::max(layout->totalHeightForWidth(_main_canvas->viewport()->width()), layout->minimumSize().height());
  if (needed > 0 && content->minimumHeight() != needed) content->setMinimumHeight(needed);
}

bool BotGui::eventFilter(QObject* watched, QEvent* event) {
  // A panel (or the version row's place) that holds wrapped labels is given at least the
  // height they need at its width: the grid counts them at one line otherwise.
  // A label whose text changed asks its frame to lay out again without resizing it: the
  // frame's height is counted then too.
  if ((event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) && watched->isWidgetType() &&
      _main_canvas != nullptr) {
    auto* w = static_cast<QWidget*>(watched);
    auto fits = [this](QWidget* frame) {
      return (frame == version_slot || style_of(frame) == "Panel.TFrame" || style_of(frame) == "Flat.TFrame") &&
             frame->layout() != nullptr && frame->layout()->hasHeightForWidth() && _main_canvas->isAncestorOf(frame);
    };
    if (fits(w)) {
      // Never below what its children ask for themselves (the version row sets the height
      // its wrapped line and the support button need): the height-for-width count leaves
      // their own minimums out, and the next row was drawn over the support button. A
      // frame around it may have to grow with it, though it was not resized itself.
      bool grown = false;
      for (QWidget* frame = w; frame != nullptr && frame != _main_canvas->widget(); frame = frame->parentWidget()) {
        if (!fits(frame)) continue;
        frame->layout()->activate();
        const int needed = std::max(frame->layout()->totalHeightForWidth(frame->width()) + capped_wrap_shortfall(frame),
                                    frame->layout()->minimumSize().height());
        if (needed > 0 && frame->minimumHeight() < needed) {
          frame->setMinimumHeight(needed);
          grown = true;
        }
      }
      if (grown) _fit_content_height();
    }
  }
  if (_main_canvas != nullptr && _main_canvas->widget() != nullptr &&
      ((event->type() == QEvent::Resize && watched == _main_canvas->viewport()) ||
       (event->type() == QEvent::LayoutRequest && watched == _main_canvas->widget()))) {
    _fit_content_height();
    return QMainWindow::eventFilter(watched, event);
  }
  // The wheel anywhere on the panel area scrolls the whole area, except over a text box or
  // a table, which scroll themselves (and never hand the wheel on to the page).
  if (event->type() != QEvent::Wheel || !watched->isWidgetType() || _main_canvas == nullptr)
    return QMainWindow::eventFilter(watched, event);
  auto* widget = static_cast<QWidget*>(watched);
  if (qobject_cast<QScrollBar*>(widget) != nullptr || !_main_canvas->isAncestorOf(widget))
    return QMainWindow::eventFilter(watched, event);
  for (QWidget* w = widget; w != nullptr && w != _main_canvas; w = w->parentWidget()) {
    // The Action Panel scrolls itself while it has more text than room.
    if (w == action_scroll && action_scroll->verticalScrollBar()->maximum() > 0) {
      QCoreApplication::sendEvent(action_scroll->verticalScrollBar(), event);
      return true;
    }
    if (qobject_cast<QPlainTextEdit*>(w) != nullptr || qobject_cast<QTreeWidget*>(w) != nullptr) {
      QCoreApplication::sendEvent(static_cast<QAbstractScrollArea*>(w)->verticalScrollBar(), event);
      return true;
    }
  }
  QCoreApplication::sendEvent(_main_canvas->verticalScrollBar(), event);
  return true;
}

void BotGui::_append_log(const std::string& text) {
  if (is_countdown_line(text)) return;
  window_log_line(text);
  QPointer<QPlainTextEdit> box = log_box;
  std::string tag = log_tag(text);
  _pump->call([box, text, tag] {
    if (box.isNull()) return;
    QScrollBar* bar = box->verticalScrollBar();
    int before = bar->value();
    const bool at_end = box->property(LOG_FOLLOWS).toBool();
    box->appendPlainText(QString::fromStdString(text));
    QColor colour = log_tag_colour(tag);
    if (colour.isValid()) {
      // Colour the appended lines (the text may hold several).
      int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
      QTextBlock block = box->document()->lastBlock();
      for (int i = 0; i < lines && block.isValid(); ++i, block = block.previous()) {
        QTextCursor cursor(block);
        cursor.select(QTextCursor::BlockUnderCursor);
        cursor.movePosition(QTextCursor::StartOfBlock);
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        QTextCharFormat format;
        format.setForeground(colour);
        cursor.mergeCharFormat(format);
      }
    }
    bar->setValue(at_end ? bar->maximum() : before);
  });
}

void BotGui::report_callback_exception(std::exception_ptr error) noexcept {
  try {
    if (log_exception("window", error, "inside the window")) {
      std::string kind = "Exception";
      std::string text;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        kind = error_kind(e);
        text = e.what();
      } catch (...) {
        text = "unknown failure";
      }
      _append_log("WINDOW ERROR (details saved to the log): " + kind + ": " + text);
    }
  } catch (...) {
  }
}

void BotGui::_update_user_control_buttons() {
  bool paused = true;
  bool armed = false;
  try {
    paused = live::user_controls::entries_paused();
    armed = live::user_controls::flatten_requested();
  } catch (...) {
    paused = true;
    armed = false;
  }
  if (pause_button != nullptr)
    pause_button->setText(paused ? QStringLiteral("▶ RESUME TRADING (allow new positions again)")
                                 : QStringLiteral("❚❚ STOP TRADING — no new positions (open ones stay managed)"));
  if (flatten_button != nullptr)
    flatten_button->setText(armed ? QStringLiteral("✖ CANCEL the armed FLATTEN (nothing sold yet)")
                                  : QStringLiteral("⚠ FLATTEN — sell ALL positions at market now"));
}

void BotGui::close_confirmed() {
  _close_confirmed = true;
  // Inside the close request the event itself is let through; otherwise close now.
  if (!_in_close_request) close();
}

void BotGui::closeEvent(QCloseEvent* event) {
  // The supervisor decides how the window ends (it may stop the bot first).
  if (!_close_confirmed && isSignalConnected(QMetaMethod::fromSignal(&BotGui::close_requested))) {
    _in_close_request = true;
    emit close_requested();
    _in_close_request = false;
    if (!_close_confirmed) {
      event->ignore();
      return;
    }
  }
  QMainWindow::closeEvent(event);
}

}  // namespace orvik::app::window
