#!/usr/bin/env bash
# A picture of kestrune.exe's window under Wine for the technicians' guide (docs/windows.md):
# the program in a Wine desktop of its own (which draws the title bar) on an Xvfb display of
# its own, taken with xwd and cut to the window. Run after the Windows build:
#   scripts/windows-screenshot.sh [kestrune.exe [out.png [arguments...]]]
set -euo pipefail
cd "$(dirname "$0")/.."

exe=$(realpath "${1:-build/windows/app/kestrune.exe}")
out=${2:-docs/windows-screenshot.png}
shift $(($# < 2 ? $# : 2))
caption="Kestrune v2.1.2-Loader"
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64)
[[ -f $exe ]] || { echo "windows-screenshot: no $exe; build the windows preset first" >&2; exit 1; }
for tool in Xvfb xwd xwininfo xwdtopnm pamcut pnmcrop pnmtopng; do
    command -v "$tool" >/dev/null || { echo "windows-screenshot: $tool missing (scripts/setup.sh)" >&2; exit 1; }
done

prefix=$(mktemp -d)
work=$(mktemp -d)
xvfb_pid=
cleanup() {
    WINEPREFIX=$prefix "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
    [[ -z $xvfb_pid ]] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$prefix" "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.1
done
[[ -s $work/display ]] || { cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(<"$work/display") WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# One server for the whole run, kept until the cleanup: a server that Wine starts again when
# idle would write its dump of objects into this stage's output when killed.
"$(dirname "$wine")/wineserver" -p >/dev/null 2>&1
"$wine" wineboot -i >/dev/null 2>&1
cp "$exe" "$work/"
(cd "$work" && exec "$wine" explorer /desktop=Kestrune,800x600 "$(basename "$exe")" "$@" \
    >"$work/program.log" 2>&1) &

# The window, once Wine has mapped it; its frame is drawn on the Wine desktop around it.
window=
for _ in $(seq 600); do
    window=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$caption\"" | awk '{print $1}' | head -1 || true)
    [[ -n $window ]] && xwininfo -id "$window" 2>/dev/null | grep -q IsViewable && break
    sleep 0.1
done
[[ -n $window ]] || { cat "$work/program.log" >&2; echo "windows-screenshot: no window" >&2; exit 1; }
desktop=$(xwininfo -root -tree | grep -F '"Kestrune - Wine desktop"' | grep -oE '[0-9]+x[0-9]+' | head -1)

# Painted once two pictures in a row are the same; then cut to the window with its frame: all
# that is not the desktop's background.
previous=
for _ in $(seq 100); do
    xwd -silent -root | xwdtopnm 2>/dev/null |
        pamcut -left 0 -top 0 -width "${desktop%x*}" -height "${desktop#*x}" >"$work/shot.pnm"
    current=$(md5sum <"$work/shot.pnm")
    [[ $current == "$previous" ]] && break
    previous=$current
    sleep 0.2
done
pnmcrop -bg-corner=bottomright <"$work/shot.pnm" >"$work/window.pnm"
pnmtopng -compression 9 <"$work/window.pnm" >"$out"
echo "windows-screenshot: $out"
