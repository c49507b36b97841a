#!/usr/bin/env bash
# Builds the Release programs and walks through what the system does today, in a
# temporary data folder that is removed afterwards.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/deps.sh

jobs="${ORVIK_JOBS:-$(nproc)}"
cmake --preset release >/dev/null
cmake --build build/release -j "$jobs" --target orvik_demo OrvikTraderZones OrvikTraderRun tws_sim

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# The demo keeps its data folder and its secret key inside the scratch folder it is given.
build/release/tools/orvik_demo/orvik_demo --data-dir "$scratch/OrvikTrader"

# Zones for a small watchlist from the bundled price files, offline, into a scratch week folder.
week="$scratch/week"
mkdir -p "$week/04_source_price_data"
cp tests/data/prices/*_yahoo.csv "$week/04_source_price_data/"
echo
echo "Zone build (offline) for tests/data/prices/watchlist.txt into a scratch week folder:"
status=0
build/release/apps/OrvikTraderZones --week-dir "$week" --watchlist tests/data/prices/watchlist.txt \
  --end-date 2026-12-18 --offline || status=$?
echo "OrvikTraderZones exited with status $status"
echo
echo "Width summary (zones current on the last day; widths in dollars and as a percent of the zone's price):"
awk -F, 'NR == 1 { printf "  %-7s %-9s %-10s %5s  %8s %8s %8s  %8s %8s\n", "ticker", "zones", "as of", "count",
                     "median $", "mean $", "max $", "median %", "mean %"; next }
         { kind = ($2 ~ /^balanced_pruned/) ? "pruned" : "all";
           printf "  %-7s %-9s %-10s %5d  %8.2f %8.2f %8.2f  %7.2f%% %7.2f%%\n", $1, kind, $3, $4, $5, $6, $7,
                  100 * $8, 100 * $9 }' \
  "$week/02_balanced_1d_zones/balanced_1d_width_summary_strict_watchlist_v1_2.csv"

# The runner against the loopback simulator on a scripted paper account.
bash scripts/demo_runner.sh "$scratch" "$week"
