#!/usr/bin/env bash
# Sets up the machine, builds everything with warnings as errors and runs every test:
# unit, integration, UI (offscreen), end to end, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export QT_QPA_PLATFORM=offscreen
cmake --preset ci
cmake --build --preset ci --parallel
ctest --preset ci
scripts/fuzz.sh 30
