#!/usr/bin/env bash
# Builds the Release programs and walks through what the system does today, in a
# temporary data folder that is removed afterwards.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/deps.sh

jobs="${ORVIK_JOBS:-$(nproc)}"
cmake --preset release >/dev/null
cmake --build build/release -j "$jobs" --target orvik_demo

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# The demo's data folder, and the per-user secret store kept beside it rather than in the
# real local application-data folder.
export ORVIK_TRADER_DATA="$scratch/OrvikTrader"
export XDG_DATA_HOME="$scratch/local-share"

build/release/tools/orvik_demo/orvik_demo
