#!/usr/bin/env bash
# Sets up the machine and builds the programs (kestrune, kestrune-cli, kestrune-dvrd,
# kestrune-camsim) into build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --parallel 2>&1 | tail -n 3
