#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time (seconds, default 20),
# starting from its corpus in tests/fuzz/corpus (read only: new inputs go to a scratch folder).
# Targets run side by side, one per core (KES_FUZZ_JOBS sets how many). A target that finds a
# fault fails the script with its reproducer.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
jobs=${KES_FUZZ_JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob

run_target() {  # run_target PATH: one fuzz run; its log and artifacts stay in its own folder
  local t=$1 name
  name=$(basename "$t")
  local out=$scratch/$name
  mkdir -p "$out/corpus"
  local seeds=()
  [[ -d tests/fuzz/corpus/$name ]] && seeds=("tests/fuzz/corpus/$name")
  "$t" "$out/corpus" "${seeds[@]}" -max_total_time="$seconds" -max_len=4096 \
    -print_final_stats=0 -artifact_prefix="$out/" >"$out/log" 2>&1
}

names=()
for t in build/fuzz/tests/fuzz/fuzz_*; do
  [[ -x $t && -f $t ]] || continue
  names+=("$(basename "$t")")
  echo "== $(basename "$t") for ${seconds}s"
  (run_target "$t" && touch "$scratch/$(basename "$t").ok") &
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
done
wait || true

failed=0
for name in "${names[@]}"; do
  if [[ -f $scratch/$name.ok ]]; then
    echo "$name: $(tail -n 1 "$scratch/$name/log")"
    continue
  fi
  failed=1
  echo "$name FAILED:"
  tail -n 40 "$scratch/$name/log"
  for crash in "$scratch/$name"/crash-* "$scratch/$name"/leak-* "$scratch/$name"/timeout-* \
      "$scratch/$name"/oom-*; do
    echo "reproducer ($crash), base64:"
    base64 -w 0 "$crash"
    echo
  done
done
exit "$failed"
