#!/usr/bin/env bash
# Sets up the machine, checks the format and that the dialog's folder includes no toolkit,
# builds everything with warnings as errors and runs every test: unit, integration, UI
# (offscreen), end to end; the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer; the threaded suites (download, connect, serial lines, daemon and
# link control) under ThreadSanitizer; a short run of each fuzz target; the Windows cross build
# under Wine; the Debian packages' checks and clang-tidy. Every stage runs even when an earlier
# one failed; the script ends non-zero when any did. Each stage's time is printed at the end,
# and the suites' result last.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export QT_QPA_PLATFORM=offscreen
# Rebuilds of the same sources (another checkout, another stage's preset) come from the
# compiler cache; paths are taken relative to this checkout so any clone shares it. With debug
# information ccache also keys on the build's directory unless told not to (NOHASHDIR): then a
# clone elsewhere would compile everything again.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD
export CCACHE_NOHASHDIR=1
jobs=$(nproc)
fuzz_seconds=${KES_FUZZ_SECONDS:-15}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
timings=()
failures=()

# Stage bodies run inside `if`, where bash ignores set -e: each chains its commands with &&.
stage() {  # stage NAME COMMAND...: runs and times one stage; a failure is noted, not fatal
  local name=$1 start=$SECONDS status=ok
  shift
  echo "==== $name"
  if ! "$@"; then
    status=FAILED
    failures+=("$name")
  fi
  timings+=("$(printf '%-20s %5d s  %s' "$name" $((SECONDS - start)) "$status")")
}
build() {  # build PRESET: configures and builds one preset
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" --parallel "$jobs"
}
tests() {  # tests PRESET: runs its ctest preset; the summary goes to the log for the total
  ctest --preset "$1" --parallel "$jobs" | tee -a "$log"
}
format_check() {  # the sources keep the house format (.clang-format); scripts/format.sh fixes it
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
}
# The dialog (dialog/) is one for every window: no file of it includes a toolkit, neither Qt
# nor the Win32 API; the hosts in ui/ do.
toolkit_check() {
  local found
  found=$(git ls-files -z dialog | xargs -0 -r grep -nE '^\s*#\s*include\s*[<"](Q[A-Za-z]|qt|windows\.h)' || true)
  [[ -z $found ]] || { echo "the dialog must not include a toolkit:"; echo "$found"; return 1; }
}

stage "format check" format_check
stage "toolkit check" toolkit_check

stage "build" build ci
stage "tests" tests ci

# ASan + UBSan over the whole suite, the window's tests and the end-to-end runs included.
stage "build asan-ubsan" build asan-ubsan
stage "tests asan-ubsan" tests asan-ubsan

# TSan over the suites that run threads of their own: the download and connect workers, the
# serial lines' reader threads, the daemon and the link control. No Qt (it is not
# instrumented); the preset builds and runs those suites only.
stage "build tsan" build tsan
stage "tests tsan" tests tsan

stage "fuzz" scripts/fuzz.sh "$fuzz_seconds"

# The Windows cross build and its suites under Wine.
stage "windows" scripts/windows-check.sh
# The MSI and the portable zip: installed, run and removed under Wine.
stage "windows packages" scripts/windows-package-check.sh

# The Debian packages of this build: lintian, validators, install, remove, purge.
stage "package check" scripts/package-check.sh build/ci
# clang-tidy's house checks on the files changed against main (or the last commit's).
stage "clang-tidy" scripts/tidy.sh build/ci

echo
printf '%s\n' "${timings[@]}"
printf '%-20s %5d s\n' "total" "$SECONDS"
((${#failures[@]} == 0)) || echo "failed stages: $(IFS=,; echo "${failures[*]}")"
# The suites' result last, where a reader (or CI) looks for it: the sum of the ctest runs.
total=0
failed=0
while read -r line; do
  [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]] || continue
  failed=$((failed + BASH_REMATCH[1]))
  total=$((total + BASH_REMATCH[2]))
done < <(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" || true)
echo "tests: $((total - failed)) passed, $failed failed"
((${#failures[@]} == 0))
