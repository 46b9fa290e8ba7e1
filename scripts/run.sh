#!/usr/bin/env bash
# Sets up the machine, builds Kestrune and starts it. Arguments go to kestrune
# (try: scripts/run.sh --demo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
exec build/release/app/kestrune "$@"
