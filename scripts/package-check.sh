#!/usr/bin/env bash
# The packages' checks (CI): build them, lintian without errors, the menu entry, metainfo and
# unit through their validators, install both with dpkg, run the installed programs, then
# remove and purge them and check that removal leaves only the configuration and the daemon's
# TLS identity, and purge nothing.
# Installs and purges kestrune and kestrune-dvrd on this machine, so it refuses to run where
# they are installed already.
#   scripts/package-check.sh             package the release build (scripts/package.sh)
#   scripts/package-check.sh BUILD_DIR   package a build folder that is already built
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
packages=(kestrune kestrune-dvrd)
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv "not-installed"; then
    echo "package-check: $p is installed on this machine; the check would replace it." >&2
    echo "Remove it first: dpkg --purge ${packages[*]}" >&2
    exit 1
  fi
done

fail() {
  echo "package-check: $*" >&2
  exit 1
}

scripts/package.sh "$@"
debs=(build/packages/*.deb)
((${#debs[@]} == 2)) || fail "expected two packages, got: ${debs[*]}"

echo "== lintian"
lintian --fail-on error "${debs[@]}" || fail "lintian reports errors"

tmp=$(mktemp -d)
installed=0
cleanup() {
  ((installed)) && "${sudo_cmd[@]}" dpkg --purge "${packages[@]}" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== appstreamcli validate, desktop-file-validate"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$tmp/root"; done
appstreamcli validate --no-net "$tmp"/root/usr/share/metainfo/*.metainfo.xml
desktop-file-validate "$tmp"/root/usr/share/applications/*.desktop

# What the packages leave outside dpkg's own records, by name.
leftovers() {
  find /etc /usr /lib /var/lib -path /var/lib/dpkg -prune -o -name '*kestrune*' -print \
    2>/dev/null | sort
}

echo "== dpkg -i"
installed=1
"${sudo_cmd[@]}" dpkg -i "${debs[@]}" >"$tmp/dpkg.log" 2>&1 || {
  cat "$tmp/dpkg.log" >&2
  fail "dpkg -i failed"
}

echo "== systemd-analyze verify"
unit=/lib/systemd/system/kestrune-dvrd.service
[[ -f $unit ]] || fail "no $unit"
# Only the unit's own problems: a machine without systemd as PID 1 says so on every run.
SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit" 2>&1 | tee "$tmp/verify.log"
if grep -q "kestrune-dvrd.service" "$tmp/verify.log"; then fail "systemd-analyze verify: $unit"; fi
# A site's own serial device, allowed by the drop-in docs/dvrd.md shows, on a copy of the unit.
mkdir -p "$tmp/units/kestrune-dvrd.service.d"
cp "$unit" "$tmp/units/"
printf '[Service]\nDeviceAllow=/dev/ttyXRUSB0 rw\nDeviceAllow=char-ttyXRUSB rw\n' \
  >"$tmp/units/kestrune-dvrd.service.d/serial-device.conf"
SYSTEMD_UNIT_PATH="$tmp/units:" SYSTEMD_LOG_LEVEL=warning systemd-analyze verify \
  kestrune-dvrd.service 2>&1 | tee "$tmp/dropin.log"
if grep -q "kestrune-dvrd.service" "$tmp/dropin.log"; then fail "systemd-analyze verify: drop-in"; fi

echo "== the installed programs"
/usr/bin/kestrune-cli --help >/dev/null || fail "kestrune-cli --help"
/usr/bin/kestrune-dvrd --help >/dev/null || fail "kestrune-dvrd --help"
for page in kestrune kestrune-cli kestrune-camsim kestrune-dvrd; do
  [[ -f /usr/share/man/man1/$page.1.gz ]] || fail "no man page $page.1"
done
id -nG kestrune-dvrd | grep -qw dialout || fail "kestrune-dvrd is not in group dialout"
config=/etc/kestrune/dvrd.toml
[[ $(stat -c '%U %G %a' "$config") == "kestrune-dvrd kestrune-dvrd 600" ]] ||
  fail "$config is $(stat -c '%U %G %a' "$config"), not kestrune-dvrd's alone"
# An administrator adds a user as root: the file must stay the daemon's.
echo "check-Pw1" | "${sudo_cmd[@]}" /usr/bin/kestrune-dvrd adduser --config "$config" admin
[[ $(stat -c '%U %a' "$config") == "kestrune-dvrd 600" ]] ||
  fail "adduser left $config as $(stat -c '%U %G %a' "$config")"
# The daemon's user makes the TLS identity where the configuration says.
"${sudo_cmd[@]}" runuser -u kestrune-dvrd -- /usr/bin/kestrune-dvrd fingerprint --config "$config" ||
  fail "kestrune-dvrd fingerprint as its user"

echo "== dpkg -r: only the configuration stays"
"${sudo_cmd[@]}" dpkg --remove "${packages[@]}" >"$tmp/dpkg.log" 2>&1 || {
  cat "$tmp/dpkg.log" >&2
  fail "dpkg --remove failed"
}
left=$(leftovers)
[[ $left == $'/etc/kestrune\n/var/lib/kestrune-dvrd' ]] || fail "left after removal: $left"
[[ -f $config ]] || fail "removal took $config"
[[ -z $(find /etc/kestrune -mindepth 1 ! -path "$config") ]] || fail "more than $config in /etc/kestrune"

echo "== dpkg -P: nothing stays"
"${sudo_cmd[@]}" dpkg --purge "${packages[@]}" >"$tmp/dpkg.log" 2>&1 || {
  cat "$tmp/dpkg.log" >&2
  fail "dpkg --purge failed"
}
installed=0
left=$(leftovers)
[[ -z $left ]] || fail "left after purge: $left"
echo "package-check: passed"
