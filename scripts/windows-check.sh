#!/usr/bin/env bash
# The Windows stage: cross-builds the Windows preset with mingw-w64 (OpenSSL first,
# scripts/windows-openssl.sh) and runs its test executables under Wine in a throwaway prefix
# (the Win32 windows on a virtual X display of the stage's own when none is set), with a COM port
# that Wine maps to a pseudo-terminal echoing what it gets (scripts/pty-echo.py). Then
# kestrune-cli.exe reaches cameras of the Linux build's kestrune-camsim, on a COM port, through
# ser2net (rfc2217:// and socket://) and through kestrune-dvrd. Then kestrune.exe, the window,
# is driven from outside by window messages (kestrune_gui_tests.exe). Fails when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows-camsim.sh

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
echo_pid= camsim_pid= dvrd_pid= netsim_pid= ser2net_pid= guisim_pid= xvfb_pid=
cleanup() {
    for pid in $echo_pid $camsim_pid $dvrd_pid $ser2net_pid $netsim_pid $guisim_pid; do
        kill "$pid" 2>/dev/null || true
    done
    WINEPREFIX=$prefix "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
    [[ -z $xvfb_pid ]] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$prefix" "$work"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# The windows need an X display: a virtual one of the stage's own unless one is set (Xvfb
# picks a free number), set before Wine's first start so that its desktop is on it too.
if [[ -z ${DISPLAY:-} ]]; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [[ -s $work/display ]] && break
        sleep 0.1
    done
    [[ -s $work/display ]] || { cat "$work/xvfb.log"; echo "windows: Xvfb did not start"; exit 1; }
    export DISPLAY=:$(<"$work/display")
fi

boot_start=$SECONDS
# One server for the whole run, kept until the cleanup: a server that Wine starts again when
# idle would write its dump of objects into this stage's output when killed.
"$(dirname "$wine")/wineserver" -p >/dev/null 2>&1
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
for suite in core_tests camera_tests dvr_link_tests serial_tests dvrd_tests win32_host_tests; do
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
start_camsim camsim_pid camsim_pty "$linux_build" "$work"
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
# From a folder whose name the ANSI code page cannot spell: the path must reach the file.
mkdir -p "$work/Übung Ω 文"
cp "$work/R2460AF_V2.bin" "$work/Übung Ω 文/"
check_cli "upgrade on COM6" "Firmware upgrade is complete!" --port COM6 upgrade "Übung Ω 文/R2460AF_V2.bin"
if ! cmp -s "$work/R2460AF_V2.bin" "$work/camera1-1.bin"; then
    echo "windows: the camera did not receive the image kestrune-cli.exe sent"
    failed=1
fi
# The help names this system's ports; a reason from Windows ends with one full stop.
check_cli "--help" "a local port (e.g. COM3; see the ports subcommand)" --help
if grep -qF "/dev/" <<<"$(cd "$work" && "$wine" "$cli" --help 2>&1)"; then
    echo "windows: kestrune-cli.exe --help shows a Linux device path"
    failed=1
fi
if ! out=$(cd "$work" && "$wine" "$cli" --port COM9 version 2>&1 || true) ||
    grep -qF ".." <<<"$out"; then
    printf 'windows: kestrune-cli.exe --port COM9 gives two full stops:\n%s\n' "$out"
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

# kestrune-cli.exe through ser2net, the device server on the Linux side, to a camera of its
# own: Telnet with Com Port Control and raw TCP, each image byte for byte; then both URLs while
# another client holds the port, and one that is not Telnet given as rfc2217://.
mkdir "$work/net"
start_camsim netsim_pid netsim_pty "$linux_build" "$work/net"
read -r rfc2217_port raw_port < <(python3 -c '
import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')
cat >"$work/ser2net.yaml" <<END
%YAML 1.1
---
connection: &bus-rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc2217_port
  connector: serialdev,$netsim_pty,19200n81,local
  options:
    kickolduser: false

connection: &bus-raw
  accepter: tcp,127.0.0.1,$raw_port
  connector: serialdev,$netsim_pty,19200n81,local
  options:
    kickolduser: false
END
ser2net -n -d -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
ser2net_pid=$!
listening() {  # port: true once a socket listens on 127.0.0.1:port (a connection would be a client)
    grep -q "$(printf '0100007F:%04X [0-9A-F:]* 0A' "$1")" /proc/net/tcp
}
for _ in $(seq 100); do
    listening "$rfc2217_port" && listening "$raw_port" && break
    sleep 0.1
done
listening "$rfc2217_port" && listening "$raw_port" ||
    { cat "$work/ser2net.log"; echo "windows: ser2net did not start"; exit 1; }
rfc2217_url=rfc2217://127.0.0.1:$rfc2217_port
raw_url=socket://127.0.0.1:$raw_port
n=0
for url in "$rfc2217_url" "$raw_url"; do
    n=$((n + 1))
    check_cli "upgrade over $url" "Firmware upgrade is complete!" --port "$url" upgrade R2460AF_V2.bin
    for _ in $(seq 50); do [[ -f $work/net/camera1-$n.bin ]] && break; sleep 0.1; done
    if ! cmp -s "$work/R2460AF_V2.bin" "$work/net/camera1-$n.bin"; then
        echo "windows: the camera behind ser2net did not receive the image sent over $url"
        failed=1
    fi
done
check_cli_fails() {  # name, exit code, expected text, arguments...
    local name=$1 want=$2 expected=$3 out rc=0
    shift 3
    out=$(cd "$work" && "$wine" "$cli" "$@" 2>&1) || rc=$?
    if [[ $rc == "$want" ]] && grep -qF "$expected" <<<"$out"; then
        echo "windows: kestrune-cli.exe $name ended with exit code $rc, as it should"
    else
        printf 'windows: kestrune-cli.exe %s ended with exit code %s, not %s:\n%s\n' \
            "$name" "$rc" "$want" "$out"
        failed=1
    fi
}
# Another client holds the port: both URLs name it busy, with the same exit code.
exec {holder}<>"/dev/tcp/127.0.0.1/$rfc2217_port"
for url in "$rfc2217_url" "$raw_url"; do
    check_cli_fails "--port $url held by another client" 10 "in use by another client" \
        --port "$url" version
done
exec {holder}>&-
sleep 0.5  # ser2net lets the port go once the holder has gone
# A raw TCP port given as rfc2217:// is refused with a hint; malformed URLs are bad usage.
check_cli_fails "--port rfc2217:// on a raw TCP port" 5 "use $raw_url" \
    --port "rfc2217://127.0.0.1:$raw_port" version
check_cli_fails "--port rfc2217://127.0.0.1" 2 "HOST:PORT" --port rfc2217://127.0.0.1 version

# kestrune-cli.exe through kestrune-dvrd over TLS 1.3 and the SCRAM-SHA-256-PLUS login: a new
# key accepted and pinned in %APPDATA%\kestrune\known_dvrs, then trusted from there.
# The window's upgrade goes to a camera of its own on COM3, which keeps what it receives.
mkdir "$work/gui"
start_camsim guisim_pid guisim_pty "$linux_build" "$work/gui"
printf '[listen]\naddress = "127.0.0.1"\nport = 0\n\n[[port]]\nnumber = 2\ncameras = ["id=1,type=B,form=A,strict"]\n\n[[port]]\nnumber = 3\ndevice = "%s"\n' \
    "$guisim_pty" >"$work/dvrd.toml"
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

# kestrune.exe driven by window messages: the upgrade through the daemon on COM3 (its key new
# to the window), the service panel on COM6.
gui=$PWD/build/windows/app/kestrune.exe
if [[ -f $gui ]]; then
    run_start=$SECONDS
    if KES_GUI_PROGRAM=$gui KES_GUI_DVR=127.0.0.1:$dvrd_port KES_GUI_DVR_PASSWORD=kestrune-windows \
        KES_GUI_DVR_PORT=COM3 KES_GUI_DVR_IMAGES=$work/gui KES_GUI_COM_PORT=COM6 \
        KES_GUI_DVR_FINGERPRINT=$("$linux_build/dvrd/kestrune-dvrd" fingerprint --config "$work/dvrd.toml") \
        "$wine" build/windows/tests/windows/kestrune_gui_tests.exe --gtest_brief=1; then
        echo "windows: kestrune.exe driven by window messages passed under Wine ($((SECONDS - run_start)) s)"
    else
        echo "windows: kestrune.exe driven by window messages FAILED under Wine"
        failed=1
    fi
else
    echo "windows: no kestrune.exe in this build ($gui): the window's runs are skipped"
fi

echo "windows: stage took $((SECONDS - stage_start)) s"
exit $failed
