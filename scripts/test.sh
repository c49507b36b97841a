#!/usr/bin/env bash
# Everything a fresh Debian 12 machine needs to run the tests: packages, configure, build (Debug
# with the sanitizers, and the Release preset), ctest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/deps.sh

build="${ORVIK_BUILD_DIR:-build/debug}"
jobs="$(nproc)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIK_SANITIZE=ON -DORVIK_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"

# The Release preset with every target (programs, demos, benchmarks): a warning only the
# optimiser finds (-O3) fails the run here rather than in the investor's build.
cmake --preset release
cmake --build --preset release -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Loopback tests wait on real sockets; a test that fails once under a fully loaded machine
# is run once more, and a failure both times fails the run. A test that needed the second
# run is named at the end, so a flaky test gets mended rather than hidden by the retry.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2 "$@" \
  | tee "$log" || status=$?

# ctest announces every run of a test with a "Start" line; a name announced twice was run again.
# Its summary lists the tests that failed on their last run.
retried="$(sed -n 's/^ *Start \+[0-9]\+: \(.*\)$/\1/p' "$log" | sort | uniq -d)"
failed="$(sed -n '/^The following tests FAILED:/,/^$/s/^[[:space:]]*[0-9]\+ - \(.*\) ([^)]*)$/\1/p' "$log" | sort -u)"
if [[ -n "$retried" ]]; then
  flaky="$(comm -23 <(printf '%s\n' "$retried") <(printf '%s\n' "$failed"))"
  if [[ -n "$flaky" ]]; then
    echo
    echo "These tests failed once and passed when run again (flaky: mend them):"
    sed 's/^/  /' <<<"$flaky"
  fi
fi

# A short run of every fuzz program at once (scripts/fuzz.sh, ORVIK_FUZZ_SECONDS each, 20 by
# default): a crash any of them finds fails the run.
if [[ "${ORVIK_FUZZ_SECONDS:-20}" == 0 ]]; then
  echo "fuzz: skipped (ORVIK_FUZZ_SECONDS=0)"
elif ! command -v clang++-14 >/dev/null 2>&1; then
  echo "fuzz: skipped (clang++-14 is not installed on this machine)"
else
  ORVIK_FUZZ_PARALLEL=1 ORVIK_FUZZ_JOBS="$jobs" bash scripts/fuzz.sh "${ORVIK_FUZZ_SECONDS:-20}" || status=1
fi
exit "$status"
