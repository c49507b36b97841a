#!/usr/bin/env bash
# Builds the fuzz programs (the "fuzz" preset: clang 14's libFuzzer with ASan and UBSan) and
# runs each for a number of seconds (default 30), every one even when an earlier one failed.
# A crash, a sanitizer report, a leak, a hang or a blown memory limit fails the run; the
# input that did it is kept under build/fuzz/findings/<target>/ and named in the output.
# The seed corpus under fuzz/corpus/ is copied, never changed: what a run adds stays in
# build/fuzz/corpus/.
#   scripts/fuzz.sh [seconds] [target ...]    targets by name: csv, tws_stream, ...
#   ORVIK_FUZZ_PARALLEL=1   all targets at once (one core each), as CI runs them
#   ORVIK_FUZZ_JOBS=N       build jobs (default 4)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

seconds="${1:-30}"
shift || true
build="build/fuzz"
all=(tws_stream csv price_files state_json bundle update_manifest settings)
if [[ $# -gt 0 ]]; then targets=("$@"); else targets=("${all[@]}"); fi

cmake --preset fuzz -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" >/dev/null
cmake --build "$build" -j "${ORVIK_FUZZ_JOBS:-4}" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One target: its run's verdict in $build/fuzz_<target>.result.
run_one() {
  local t="$1" corpus="$build/corpus/$1" findings="$build/findings/$1" log="$build/fuzz_$1.log"
  mkdir -p "$corpus" "$findings"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  # -close_fd_mask=1: the readers' own lines to standard output only slow the run.
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1; then
    local runs
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    echo "fuzz: $t ok, ${runs:-?} executions in ${seconds}s" >"$build/fuzz_$t.result"
  else
    {
      echo "fuzz: $t FAILED (log: $log)"
      grep -E "ERROR:|runtime error|Test unit written|uncaught exception" "$log" | head -5 | sed 's/^/  /'
    } >"$build/fuzz_$t.result"
  fi
}

echo "fuzz: ${targets[*]} for ${seconds}s each"
if [[ "${ORVIK_FUZZ_PARALLEL:-0}" == 1 ]]; then
  pids=()
  for t in "${targets[@]}"; do run_one "$t" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p"; done
else
  for t in "${targets[@]}"; do run_one "$t"; cat "$build/fuzz_$t.result"; done
fi
failed=()
for t in "${targets[@]}"; do
  [[ "${ORVIK_FUZZ_PARALLEL:-0}" == 1 ]] && cat "$build/fuzz_$t.result"
  grep -q FAILED "$build/fuzz_$t.result" && failed+=("$t")
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s without a finding"
