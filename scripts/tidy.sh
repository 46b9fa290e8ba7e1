#!/usr/bin/env bash
# clang-tidy with the house checks (.clang-tidy, warnings as errors) on the C++ files changed
# against the merge base with main, uncommitted changes included; with nothing changed (CI on
# a fresh clone of main), on the files of the last commit. A changed header is checked through
# its source file. Needs a configured build for compile_commands.json (default build/ci).
#   scripts/tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
[[ -f $build/compile_commands.json ]] || {
  echo "tidy: no $build/compile_commands.json; configure first: cmake --preset ci" >&2
  exit 1
}

base=""
for ref in main origin/main; do
  if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
    base=$(git merge-base HEAD "$ref")
    break
  fi
done
changed=()
if [[ -n $base ]]; then
  mapfile -t changed < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h')
fi
if ((${#changed[@]} == 0)) && git rev-parse -q --verify HEAD~1 >/dev/null; then
  base=HEAD~1
  mapfile -t changed < <(git diff --name-only --diff-filter=ACMR HEAD~1 HEAD -- '*.cpp' '*.h')
fi

# Each changed file as a source in the compilation database (headers through their .cpp);
# files this build does not compile (another platform's, the fuzzers') are left out.
sources=()
for f in "${changed[@]}"; do
  [[ $f == *.h ]] && f=${f%.h}.cpp
  [[ -f $f ]] || continue
  grep -qF "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" || continue
  [[ " ${sources[*]} " == *" $f "* ]] || sources+=("$f")
done
if ((${#sources[@]} == 0)); then
  echo "tidy: no compiled C++ file changed since ${base:-the first commit}"
  exit 0
fi
echo "tidy: ${#sources[@]} file(s) changed since ${base:0:12}"
# The database is GCC's: clang must be told that Asio's coroutines are there, as GCC's headers
# tell GCC (the daemon's sessions are coroutines).
printf '%s\n' "${sources[@]}" |
  xargs -P 2 -n 1 clang-tidy-14 -p "$build" --quiet --extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT=1 \
    --extra-arg=-DBOOST_ASIO_HAS_STD_COROUTINE=1 2> >(grep -v '^[0-9]* warnings\? generated' >&2)
