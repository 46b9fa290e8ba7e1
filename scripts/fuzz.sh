#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time (seconds, default 20),
# starting from its corpus in tests/fuzz/corpus (read only: new inputs go to a scratch folder).
# A target that finds a fault stops the script with its reproducer.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob
targets=(build/fuzz/tests/fuzz/fuzz_*)
for t in "${targets[@]}"; do
  [[ -x $t && -f $t ]] || continue
  name=$(basename "$t")
  mkdir -p "$scratch/$name"
  seeds=()
  [[ -d tests/fuzz/corpus/$name ]] && seeds=("tests/fuzz/corpus/$name")
  echo "== $name for ${seconds}s"
  if ! "$t" "$scratch/$name" "${seeds[@]}" -max_total_time="$seconds" -max_len=4096 \
      -print_final_stats=0 -artifact_prefix="$scratch/" >"$scratch/$name.log" 2>&1; then
    tail -n 40 "$scratch/$name.log"
    for crash in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
      echo "reproducer ($crash), base64:"
      base64 -w 0 "$crash"
      echo
    done
    exit 1
  fi
  tail -n 2 "$scratch/$name.log"
done
