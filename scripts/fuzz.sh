#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time (seconds, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets
shopt -s nullglob
targets=(build/fuzz/tests/fuzz/fuzz_*)
for t in "${targets[@]}"; do
  [[ -x $t ]] || continue
  echo "== $(basename "$t") for ${seconds}s"
  "$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 2>&1 | tail -n 2
done
