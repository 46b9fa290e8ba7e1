#!/usr/bin/env bash
# The Windows packages' checks, under Wine (a stage of scripts/test.sh, after the Windows
# stage has cross-built build/windows): makes the MSI and the zip, installs the MSI quietly
# into a fresh prefix (files, uninstall entry, PATH), reads a simulated camera's version with
# the installed kestrune-cli.exe, upgrades a camera from the zip's copy on a COM port (the image
# camsim keeps equal to the file), then removes the MSI and checks that only the user's own
# settings are left. Fails when any check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows-camsim.sh

wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64)
windows_build=${KES_WINDOWS_BUILD:-build/windows}
linux_build=${KES_LINUX_BUILD:-build/ci}  # where kestrune-camsim is

scripts/package.sh windows "$windows_build"
version=$(sed -n 's/^project(Kestrune VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
msi=$PWD/build/packages-windows/kestrune-$version-x64.msi
zip=$PWD/build/packages-windows/kestrune-$version-windows-x64.zip

prefix=$(mktemp -d)
work=$(mktemp -d)
camsim_pid=
cleanup() {
  [[ -n $camsim_pid ]] && kill "$camsim_pid" 2>/dev/null
  WINEPREFIX=$prefix "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$prefix" "$work"
}
trap cleanup EXIT
# No Linux menu entries for what the MSI installs: winemenubuilder would write them into $HOME.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# One server for the whole run, kept until the cleanup: a server that Wine starts again when
# idle would write its dump of objects into this stage's output when killed.
"$(dirname "$wine")/wineserver" -p >/dev/null 2>&1
"$wine" wineboot -i >/dev/null 2>&1

failed=0
check() {  # description, command...: a check that must hold
  local what=$1
  shift
  if "$@"; then
    echo "windows packages: $what"
  else
    echo "windows packages: FAILED: $what"
    failed=1
  fi
}
reg_query() {  # key [reg arguments]: the key's values as text, without Windows line ends
  "$wine" reg query "$@" 2>/dev/null | tr -d '\r'
}
uninstall_entry() {
  reg_query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    grep -q "DisplayName    REG_SZ    Kestrune$"
}
no_uninstall_entry() { ! uninstall_entry; }
system_path() {
  reg_query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH
}
path_without_kestrune() { ! grep -qF 'Kestrune' <(system_path); }
installed=$prefix/drive_c/Program\ Files/Kestrune
# A per-machine install puts the shortcut in the common Start menu; Wine's msiexec takes the
# user's. Either is the Start menu a technician sees.
start_menu_shortcut() {
  local lnk
  for lnk in "$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kestrune.lnk" \
    "$prefix/drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kestrune.lnk"; do
    [[ -f $lnk ]] && grep -qa 'kestrune.exe' "$lnk" && return 0
  done
  return 1
}
no_start_menu_shortcut() { ! start_menu_shortcut; }

# The user's own settings, which removing the program must leave alone.
appdata=$prefix/drive_c/users/$(id -un)/AppData/Roaming/kestrune
mkdir -p "$appdata"
printf 'kept\n' >"$appdata/known_dvrs"

check "msiexec /i installs quietly" "$wine" msiexec /i "$msi" /qn
check "the files are in Program Files\\Kestrune" \
  test -f "$installed/kestrune.exe" -a -f "$installed/kestrune-cli.exe" -a \
  -f "$installed/LICENSE.txt" -a -f "$installed/README.txt"
check "the Start menu has Kestrune, leading to kestrune.exe" start_menu_shortcut
check "Programs and Features lists Kestrune" uninstall_entry
check "Kestrune's folder is on the system PATH" \
  grep -qF 'C:\Program Files\Kestrune' <(system_path)

# A strict simulated camera on COM6.
start_camsim camsim_pid camsim_pty "$linux_build" "$work"
ln -sfn "$camsim_pty" "$prefix/dosdevices/com6"

version_out=$(cd "$work" && "$wine" "$installed/kestrune-cli.exe" --port COM6 version 2>&1) || true
check "the installed kestrune-cli.exe reads the camera's version" \
  grep -qF "camera 1: Main" <<<"$version_out"

(cd "$work" && unzip -q "$zip")
portable=$work/kestrune-$version-windows-x64
head -c 2500 /dev/urandom >"$work/R2460AF_V2.bin"
upgrade_out=$(cd "$work" && "$wine" "$portable/kestrune-cli.exe" --port COM6 upgrade R2460AF_V2.bin 2>&1) || true
check "the zip's kestrune-cli.exe upgrades the camera" \
  grep -qF "Firmware upgrade is complete!" <<<"$upgrade_out"
check "the camera received the file byte for byte" cmp -s "$work/R2460AF_V2.bin" "$work/camera1-1.bin"

check "msiexec /x removes it quietly" "$wine" msiexec /x "$msi" /qn
check "Program Files\\Kestrune is gone" test ! -e "$installed"
check "the uninstall entry is gone" no_uninstall_entry
check "the Start menu entry is gone" no_start_menu_shortcut
check "the PATH entry is gone" path_without_kestrune
check "the user's settings are left" test -f "$appdata/known_dvrs"

((failed == 0)) || { printf '%s\n' "$version_out" "$upgrade_out"; exit 1; }
