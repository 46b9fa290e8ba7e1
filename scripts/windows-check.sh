#!/usr/bin/env bash
# The Windows stage: cross-builds the Windows preset with mingw-w64 (OpenSSL first,
# scripts/windows-openssl.sh) and runs its test executables under Wine in a throwaway prefix,
# with a COM port that Wine maps to a pseudo-terminal echoing what it gets
# (scripts/pty-echo.py). Then kestrune-cli.exe reaches cameras of the Linux build's
# kestrune-camsim, on a COM port and through kestrune-dvrd. Fails when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64)
linux_build=${KES_LINUX_BUILD:-build/ci}  # where kestrune-camsim and kestrune-dvrd are
stage_start=$SECONDS

scripts/windows-openssl.sh
echo "windows: OpenSSL ready after $((SECONDS - stage_start)) s"
build_start=$SECONDS
cmake --preset windows
cmake --build --preset windows --parallel 2
echo "windows: cross build took $((SECONDS - build_start)) s"

prefix=$(mktemp -d)
work=$(mktemp -d)
echo_pid= camsim_pid= dvrd_pid=
cleanup() {
    for pid in $echo_pid $camsim_pid $dvrd_pid; do kill "$pid" 2>/dev/null || true; done
    WINEPREFIX=$prefix "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
    rm -rf "$prefix" "$work"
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

# Windows has no named pipes in the file system (tests/windows/NoFifo.h): the download's
# pipe case runs on Linux only.
declare -A filters=(
    [camera_tests]="-Cases/DownloadFailure.EndsWithNothingSentAfterIt/a_pipe__which_would_hold_the_reads"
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

# kestrune-cli.exe on the direct link: COM6 is a strict simulated camera's pseudo-terminal.
cli=$PWD/build/windows/cli/kestrune-cli.exe
"$linux_build/camsim/kestrune-camsim" --pty --strict --camera id=1,type=M,hw=1,lens=0x10 \
    --save-dir "$work" >"$work/camsim.out" &
camsim_pid=$!
camsim_pty=
for _ in $(seq 100); do
    read -r _ camsim_pty <"$work/camsim.out" || true
    [[ -n $camsim_pty ]] && break
    sleep 0.1
done
[[ -n $camsim_pty ]] || { echo "windows: kestrune-camsim gave no pseudo-terminal"; exit 1; }
ln -sfn "$camsim_pty" "$prefix/dosdevices/com6"
head -c 2500 /dev/urandom >"$work/R2460AF_V2.bin"
check_cli() {  # name, expected text, arguments...
    local name=$1 expected=$2 out
    shift 2
    run_start=$SECONDS
    if out=$(cd "$work" && "$wine" "$cli" "$@" 2>&1) && grep -qF "$expected" <<<"$out"; then
        echo "windows: kestrune-cli.exe $name passed under Wine ($((SECONDS - run_start)) s)"
    else
        printf 'windows: kestrune-cli.exe %s FAILED under Wine:\n%s\n' "$name" "$out"
        failed=1
    fi
}
check_cli "version on COM6" "camera 1: Main" --port COM6 version
check_cli "upgrade on COM6" "Firmware upgrade is complete!" --port COM6 upgrade R2460AF_V2.bin
if ! cmp -s "$work/R2460AF_V2.bin" "$work/camera1-1.bin"; then
    echo "windows: the camera did not receive the image kestrune-cli.exe sent"
    failed=1
fi
# A port that failed to open has the exit code of its cause (from the DOS device table).
for case in "COM9:8" "NUL:9"; do
    port=${case%%:*} want=${case##*:} rc=0
    (cd "$work" && "$wine" "$cli" --port "$port" version >/dev/null 2>&1) || rc=$?
    if [[ $rc == "$want" ]]; then
        echo "windows: kestrune-cli.exe --port $port ended with exit code $rc"
    else
        echo "windows: kestrune-cli.exe --port $port ended with exit code $rc, not $want"
        failed=1
    fi
done

# kestrune-cli.exe through kestrune-dvrd over TLS 1.3 and the SCRAM-SHA-256-PLUS login: a new
# key accepted and pinned in %APPDATA%\kestrune\known_dvrs, then trusted from there.
printf '[listen]\naddress = "127.0.0.1"\nport = 0\n\n[[port]]\nnumber = 2\ncameras = ["id=1,type=B,form=A,strict"]\n' \
    >"$work/dvrd.toml"
printf 'kestrune-windows\n' >"$work/password"
"$linux_build/dvrd/kestrune-dvrd" adduser --config "$work/dvrd.toml" admin <"$work/password"
"$linux_build/dvrd/kestrune-dvrd" run --config "$work/dvrd.toml" 2>"$work/dvrd.log" &
dvrd_pid=$!
dvrd_port=
for _ in $(seq 100); do
    if [[ $(cat "$work/dvrd.log") =~ listening.*port\ ([0-9]+), ]]; then
        dvrd_port=${BASH_REMATCH[1]}
        break
    fi
    sleep 0.1
done
[[ -n $dvrd_port ]] || { cat "$work/dvrd.log"; echo "windows: kestrune-dvrd did not start"; exit 1; }
dvr=(--dvr "127.0.0.1:$dvrd_port" --user admin --password-file password)
check_cli "version through the DVR (new key)" "camera 1: Main - v1.2.3" \
    "${dvr[@]}" --accept-new-dvr-key version
check_cli "version through the DVR (pinned key)" "camera 1: Main - v1.2.3" "${dvr[@]}" version

echo "windows: stage took $((SECONDS - stage_start)) s"
exit $failed
