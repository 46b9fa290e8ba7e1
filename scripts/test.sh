#!/usr/bin/env bash
# Sets up the machine, builds everything with warnings as errors and runs every test:
# unit, integration, UI (offscreen), end to end, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export QT_QPA_PLATFORM=offscreen
# The sources keep the house format (.clang-format); scripts/format.sh fixes it.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
cmake --preset ci
cmake --build --preset ci --parallel
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --preset ci | tee "$log"
scripts/fuzz.sh 30
# The Windows cross build and its suites under Wine.
scripts/windows-check.sh
# The Debian packages of this build: lintian, validators, install, remove, purge.
scripts/package-check.sh build/ci
# clang-tidy's house checks on the files changed against main (or the last commit's).
scripts/tidy.sh build/ci
# The suite's result last, where a reader (or CI) looks for it.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
total=${summary##* out of }
failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
echo "tests: $((total - failed)) passed, $failed failed"
