#!/bin/sh
# Takes the window's screenshots under a virtual X display; 77 (skipped) without xvfb-run.
# $1: the window test program, $2: the folder the pictures go to.
set -eu
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed: screenshots skipped"
  exit 77
fi
mkdir -p "$2"
here="$(cd "$(dirname "$0")" && pwd)"
LSAN_OPTIONS="suppressions=$here/xcb_leaks.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS
xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb ORVIK_SCREENSHOT_DIR="$2" \
  "$1" --gtest_filter='Screenshots*'
for f in main_window.png runtime_log_dark.png header_bar_dark.png wizard_welcome.png \
  alert_panel.png watchlist_panel.png go_live_dialog.png live_risk_dialog.png update_panel.png; do
  if [ ! -s "$2/$f" ]; then
    echo "missing screenshot $2/$f"
    exit 1
  fi
done
# The controls and the status views.
for f in controls_panel.png action_panel.png fundamentals_panel.png main_window_running.png wizard_broker.png \
  watchlist_in_window.png; do
  if [ ! -s "$2/$f" ]; then
    echo "missing screenshot $2/$f"
    exit 1
  fi
done
