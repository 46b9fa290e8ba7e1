#!/usr/bin/env bash
# Installs what building and testing Kestrune needs on Debian 12, with apt-get.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev libgl-dev
  libboost-dev libssl-dev libcli11-dev libtomlplusplus-dev libtelnet-dev nlohmann-json3-dev
  ser2net
  libgtest-dev libgmock-dev libbenchmark-dev librapidcheck-dev
  libsqlite3-dev sqlite3 libpq-dev postgresql-15 ansible-core
  clang-14 libclang-rt-14-dev clang-format clang-tidy-14
  help2man file lintian appstream desktop-file-utils systemd adduser
  xvfb xauth x11-apps netpbm
  g++-mingw-w64-x86-64-posix wine64 googletest python3 wixl msitools zip unzip
  chromium chromium-driver python3-selenium curl
)
# npm fetches axe-core for the web console's browser tests; a Node.js that brings its own npm
# will do.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
