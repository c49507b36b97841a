#!/usr/bin/env bash
# The runner against the simulator on a scripted paper account (called by scripts/demo.sh).
# Everything here talks only to tws_sim on a loopback port: nothing reaches a real broker.
#
# $1: a scratch folder (removed by the caller); $2: a week folder holding the zones that
# OrvikTraderZones built from the bundled price files. The session is Friday 18 December
# 2026, the last day of the bundled prices: the runner's one-shots are told that session
# date and the simulator's clock is told its 15:55, so the demo runs the same on any day.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
scratch="$1"
zones_week="$2"
session=2026-12-18
account=DU1234567

data="$scratch/data"
week="$data/weeks/demo week"
mkdir -p "$week/01_active_watchlist" "$week/07_regime_data" "$data/config"
cp -r "$zones_week/02_balanced_1d_zones" "$zones_week/04_source_price_data" "$week/"
printf 'TRND\nFLAT\nDOWN\nZVOL\nTHIN\n' >"$week/01_active_watchlist/paper_trade_symbols_active_STRICT.txt"
printf 'ticker,exchange\nTRND,NASDAQ\nFLAT,NASDAQ\nDOWN,NASDAQ\nZVOL,NASDAQ\nTHIN,NYSE\n' \
  >"$week/01_active_watchlist/paper_trade_watchlist_active_STRICT.csv"
# The regime histories: the bundled trending series stands in for SPY and QQQ.
for sym in spy qqq; do
  cp tests/data/prices/TRND_5y_1d_yahoo.csv "$week/07_regime_data/${sym}_5y_1d_regular_hours.csv"
done

# The paper account: cash, TRND 300 shares with a stop placed by hand, FLAT 400 shares with
# none; daily bars, the session's last minute bars and quotes for every symbol.
sim_script="$scratch/paper_account.tws"
{
  echo "account $account USD"
  echo "time ${session}T20:55:00Z"
  for kv in NetLiquidation:100000 TotalCashValue:70000 AvailableFunds:70000 BuyingPower:140000 \
    ExcessLiquidity:70000 GrossPositionValue:30000 FullMaintMarginReq:15000; do
    echo "value $account ${kv%%:*} ${kv##*:} USD"
  done
  echo "ledger $account USD CashBalance 70000"
  echo "position $account TRND 300 36.50"
  echo "position $account FLAT 400 27.80"
  echo "manual $account TRND SELL 300 STP 33.00 GTC"
  for pair in TRND:TRND FLAT:FLAT DOWN:DOWN ZVOL:ZVOL THIN:THIN SPY:TRND QQQ:TRND; do
    sym="${pair%%:*}"
    src="tests/data/prices/${pair##*:}_5y_1d_yahoo.csv"
    awk -F, -v s="$sym" 'NR > 1 { d = $1; gsub("-", "", d);
      printf "bar %s %s %s %s %s %s %d %s 1\n", s, d, $2, $3, $4, $5, $6, $5 }' "$src"
    IFS=, read -r _ _ _ _ close _ <<<"$(tail -n 1 "$src")"
    for hm in 15:53 15:54; do
      echo "bar $sym ${session//-/}_${hm}:00_US/Eastern $close $close $close $close 1000 $close 1 size=1_min"
    done
    # The session's 15-minute bars, which the stop check and the margin check read.
    for hm in 15:15 15:30 15:45; do
      echo "bar $sym ${session//-/}_${hm}:00_US/Eastern $close $close $close $close 15000 $close 15 size=15_mins"
    done
    echo "quote $sym bid=$close ask=$close last=$close close=$close bid_size=100 ask_size=100 last_size=100 volume=1000000"
  done
} >"$sim_script"

coproc SIM { build/release/tools/tws_sim/tws_sim --port 0 --script "$sim_script"; }
sim_pid=$SIM_PID
sim_in=${SIM[1]}
sim_out=${SIM[0]}
trap 'kill "$sim_pid" 2>/dev/null || true' EXIT
read -r banner <&"$sim_out"
port="${banner##*:}"
echo
echo "$banner (scripted paper account $account: cash, TRND 300 with a stop, FLAT 400 without one)"

cat >"$data/config/orvik.env" <<SETTINGS
IBKR_PROFILE=tws-paper
IBKR_HOST=127.0.0.1
IBKR_PORT=$port
IBKR_CLIENT_ID=1001
IBKR_ACCOUNT=$account
ORVIK_PAPER_TRIAL_DELAYED=0
ORDER_REF_PREFIX=orvik-demo
SETTINGS

run() {
  echo
  echo "\$ OrvikTraderRun $*"
  local rc=0
  ORVIK_TRADER_DATA="$data" TWS_STARTUP_GRACE_SECONDS=0 build/release/apps/OrvikTraderRun "$@" || rc=$?
  echo "(exit code $rc)"
}

sim_orders() {
  echo
  echo "Orders the simulator has received since it started ($1):"
  echo orders >&"$sim_in"
  local n=0
  while read -r line <&"$sim_out" && [[ "$line" != "." ]]; do
    echo "  $line"
    n=$((n + 1))
  done
  [[ $n -gt 0 ]] || echo "  (none)"
}

common=(--env-file "$data/config/orvik.env" --week-dir "$week" --session-date "$session")
run --diag --env-file "$data/config/orvik.env"
run --stop-check-now --send "${common[@]}"
sim_orders "the missing FLAT stop is placed and confirmed"
run --run-now "${common[@]}" --skip-after-close-maintenance
sim_orders "the what-if cycle only asks for previews"
echo "  (Each what-if BUY appears twice: the runner first asks TWS for a margin preview of the order,"
echo "  then sends the what-if order itself. Neither is transmitted, and no shares are bought.)"
echo
echo "The what-if cycle's decisions:"
for table in "$week"/05_live_paper_trader_v1_3/reports/*decisions*.csv; do
  [[ -f "$table" ]] && cut -d, -f1-5 "$table" | sed 's/^/  /'
done
echo quit >&"$sim_in"
wait "$sim_pid" 2>/dev/null || true
