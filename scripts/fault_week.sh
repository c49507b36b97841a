#!/usr/bin/env bash
# The whole fault week, in full (CI runs a sample of it through ctest):
#   1. the clean week through the runner's loop;
#   2. Monday with the connection dropped after its n-th message, for every n of the day;
#   3. the week with the loop killed (SIGKILL) at random points, ORVIK_KILL_WEEKS weeks of
#      ORVIK_KILLS kills each (4 x 50 by default: 200 kill points), each week its own seed.
# It builds the sanitizer build first (scripts/test.sh's build) unless ORVIK_NO_BUILD=1.
#
#   scripts/fault_week.sh [JOBS]        JOBS: runs at once (default: the number of CPUs)
#
# Prints the figures at the end; exits 1 when any run failed (its log is named).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

build="${ORVIK_BUILD_DIR:-build/debug}"
jobs="${1:-$(nproc)}"
kills="${ORVIK_KILLS:-50}"
weeks="${ORVIK_KILL_WEEKS:-4}"
if [[ "${ORVIK_NO_BUILD:-0}" != 1 ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIK_SANITIZE=ON -DORVIK_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target test_app
fi
program="$build/tests/test_app"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
failed=()
# The runs take minutes: a copy of the program keeps them apart from a rebuild meanwhile.
cp "$program" "$logs/test_app"
program="$logs/test_app"

echo "== the clean week"
if ! "$program" --gtest_filter='E2EFaultWeek.*' >"$logs/week.log" 2>&1; then
  failed+=("week"); cp "$logs/week.log" fault_week_week.log
fi

echo "== Monday's messages"
ORVIK_DROP_AT=0 "$program" --gtest_filter='*/E2EFaultWeekDrops.*' >"$logs/count.log" 2>&1 || {
  cat "$logs/count.log"; echo "the fault-free Monday failed"; exit 1; }
total="$(sed -n 's/^Monday from its wake: \([0-9]*\) messages$/\1/p' "$logs/count.log")"
echo "Monday from its wake reads $total messages; dropping after each of them ($jobs at once)"

# One run per drop point; a failed run leaves its log as fault_week_drop_N.log.
drop_one() {
  local n="$1"
  if ORVIK_DROP_AT="$n" "$program" --gtest_filter='*/E2EFaultWeekDrops.*' >"$logs/drop_$n.log" 2>&1; then
    echo "ok $n"
  else
    cp "$logs/drop_$n.log" "fault_week_drop_$n.log"
    echo "FAILED $n"
  fi
}
export -f drop_one
export program logs
seq 1 "$total" | xargs -P "$jobs" -I{} bash -c 'drop_one {}' >"$logs/drops.txt"
drops_ok="$(grep -c '^ok ' "$logs/drops.txt" || true)"
while read -r n; do failed+=("drop $n"); done < <(sed -n 's/^FAILED //p' "$logs/drops.txt")
# What the day was doing at each drop point: the message after which it came.
sed -n 's/^dropped after message [0-9]*: client [0-9-]* //p' "$logs"/drop_*.log | sort | uniq -c | sort -rn \
  >"$logs/phases.txt" || true

echo "== $weeks week(s) of $kills kills"
kill_one() {
  local seed="$1"
  if ORVIK_KILLS="$kills" ORVIK_KILL_SEED="$seed" "$program" --gtest_filter='E2EKillWeek.*' \
      >"$logs/kill_$seed.log" 2>&1; then
    echo "ok $seed"
  else
    cp "$logs/kill_$seed.log" "fault_week_kill_$seed.log"
    echo "FAILED $seed"
  fi
}
export -f kill_one
export kills
seq 101 $((100 + weeks)) | xargs -P "$jobs" -I{} bash -c 'kill_one {}' >"$logs/kills.txt"
while read -r s; do failed+=("kill week seed $s"); done < <(sed -n 's/^FAILED //p' "$logs/kills.txt")
survived=0
at_work=0
for f in "$logs"/kill_*.log; do
  line="$(grep '^kill week' "$f" || true)"
  [[ -z "$line" ]] && continue
  echo "  $line" | cut -c1-160
  n="$(sed -n 's/.*: \([0-9]*\) kills survived.*/\1/p' <<<"$line")"
  w="$(sed -n 's/.*survived (\([0-9]*\) while.*/\1/p' <<<"$line")"
  survived=$((survived + ${n:-0}))
  at_work=$((at_work + ${w:-0}))
done

# The alert mail: each run prints "alert mail (<run>): M mails received, E episodes, P
# process(es) ..."; summed here over the logs given, with the runs whose log names an episode
# one process mailed twice.
mail_sum() {
  local what="$1"
  shift
  awk -v what="$what" '
    FNR == 1 { if (repeated) bad++; repeated = 0 }
    /^alert mail \(/ {
      for (i = 1; i < NF; i++) {
        if ($(i + 1) == "mails" && $(i + 2) == "received,") m += $i
        if ($(i + 1) == "episodes,") e += $i
        if ($(i + 1) ~ /^process/) p += $i
      }
      runs++
    }
    /mailed [0-9]+ times by one process/ { repeated = 1 }
    END {
      if (repeated) bad++
      printf "  %s: %d mails received, %d episodes, %d processes (%d runs); runs with an episode mailed twice by one process: %d\n", what, m, e, p, runs, bad
    }' "$@" </dev/null
}

echo
echo "== figures"
echo "drop points tried: $total (passed: $drops_ok)"
echo "the messages the drops came after, by kind:"
sed 's/^/  /' "$logs/phases.txt"
echo "kills survived: $survived of $((kills * weeks)) ($at_work while the child was talking to the broker)"
echo "alert mail:"
mail_sum "the week" "$logs/week.log"
mail_sum "the drop points" "$logs"/drop_*.log
mail_sum "the kill weeks" "$logs"/kill_*.log
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]} (logs: fault_week_*.log)"
  exit 1
fi
echo "all runs passed"
