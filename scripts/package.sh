#!/usr/bin/env bash
# Builds the Debian packages kestrune and kestrune-dvrd into build/packages/.
#   scripts/package.sh             set up the machine, build the release preset, package it
#   scripts/package.sh BUILD_DIR   package a build folder that is already built (CI: build/ci)
#   scripts/package.sh windows [BUILD_DIR]   the Windows MSI and zip (scripts/package-windows.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == windows ]]; then
  shift
  exec scripts/package-windows.sh "$@"
fi
if (($# == 0)); then
  scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --parallel 2 | tail -n 3
  build=build/release
else
  build=$1
  # The man pages are part of the default build; this only catches up a build made without them.
  cmake --build "$build" --target manpages >/dev/null
fi
out=build/packages
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$PWD/$out/.cpack" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2
  exit 1
}
mv "$out"/.cpack/*.deb "$out"/
rm -rf "$out/.cpack"
ls -1 "$out"/*.deb
