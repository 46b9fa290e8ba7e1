#!/usr/bin/env bash
# The Windows stage: cross-builds the Windows preset with mingw-w64 and runs its test
# executables under Wine in a throwaway prefix, with a COM port that Wine maps to a
# pseudo-terminal echoing what it gets (scripts/pty-echo.py). Fails when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64)
stage_start=$SECONDS

cmake --preset windows
cmake --build --preset windows --parallel 2
echo "windows: cross build took $((SECONDS - stage_start)) s"

prefix=$(mktemp -d)
echo_pid=
cleanup() {
    [[ -n $echo_pid ]] && kill "$echo_pid" 2>/dev/null || true
    WINEPREFIX=$prefix "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

boot_start=$SECONDS
"$wine" wineboot -i >/dev/null 2>&1
echo "windows: Wine prefix made in $((SECONDS - boot_start)) s"

# COM5 is the pseudo-terminal; the serial suite sends bytes through it and reads the echo.
coproc ECHO { exec python3 scripts/pty-echo.py; }
echo_pid=$ECHO_PID
read -r pty <&"${ECHO[0]}"
ln -sfn "$pty" "$prefix/dosdevices/com5"

# A folder cannot be opened as a file on Windows, so the download's read-error case (which
# reads one) ends at the open there: it is left out here and runs on Linux.
declare -A filters=(
    [camera_tests]="-Cases/DownloadFailure.EndsWithNothingSentAfterIt/read_error"
)
failed=0
for suite in core_tests camera_tests dvr_link_tests serial_tests; do
    run_start=$SECONDS
    if KES_ECHO_COM_PORT=COM5 "$wine" "build/windows/tests/windows/$suite.exe" \
        --gtest_filter="${filters[$suite]:-*}" --gtest_brief=1; then
        echo "windows: $suite passed under Wine ($((SECONDS - run_start)) s)"
    else
        echo "windows: $suite FAILED under Wine"
        failed=1
    fi
done
echo "windows: stage took $((SECONDS - stage_start)) s"
exit $failed
