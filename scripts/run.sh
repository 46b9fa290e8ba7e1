#!/usr/bin/env bash
# Sets up the machine, builds Kestrune and starts it. Arguments go to kestrune
# (try: scripts/run.sh --demo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --parallel 2>&1 | tail -n 3
exec build/release/app/kestrune "$@"
