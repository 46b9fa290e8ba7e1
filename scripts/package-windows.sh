#!/usr/bin/env bash
# Builds Kestrune's Windows installer and portable zip into build/packages-windows/:
# kestrune-VERSION-x64.msi (wixl, from packaging/windows/kestrune.wxs) and
# kestrune-VERSION-windows-x64.zip, of the same files.
#   scripts/package.sh windows               cross-build the windows preset, then package it
#   scripts/package.sh windows BUILD_DIR     package a Windows build folder that is built
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# == 0)); then
  scripts/setup.sh
  scripts/windows-openssl.sh
  cmake --preset windows >/dev/null
  cmake --build --preset windows --parallel 2 | tail -n 3
  build=build/windows
else
  build=$1
fi
version=$(sed -n 's/^project(Kestrune VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }

out=$PWD/build/packages-windows
stage=$out/kestrune-$version-windows-x64
rm -rf "$out"
mkdir -p "$stage"
for exe in app/kestrune.exe cli/kestrune-cli.exe; do
  [[ -f $build/$exe ]] || { echo "package-windows: $build/$exe is not built" >&2; exit 1; }
  cp "$build/$exe" "$stage/"
done
# Text files with Windows line ends, for Notepad.
sed 's/$/\r/' LICENSE >"$stage/LICENSE.txt"
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' packaging/windows/README.txt >"$stage/README.txt"

# wixl takes sources relative to where it runs.
msi=$out/kestrune-$version-x64.msi
cp packaging/windows/kestrune.ico "$stage/../kestrune.ico"
(cd "$stage" && wixl --arch x64 -D "Version=$version" -D BinDir=. -D DocDir=. \
  -D IconFile=../kestrune.ico -o "$msi" "$OLDPWD/packaging/windows/kestrune.wxs")
rm "$stage/../kestrune.ico"
# wixl has no Environment element: the PATH entry (appended, system-wide, removed with the
# component) and the actions that write and remove it are added to the tables it made.
msibuild "$msi" -q 'CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)'
msibuild "$msi" -q "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`) VALUES ('PathEntry', '=-*PATH', '[~];[INSTALLDIR]', 'Cli')"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)"

(cd "$out" && zip -q -r -X "kestrune-$version-windows-x64.zip" "$(basename "$stage")")
rm -rf "$stage"
ls -1 "$out"/*.msi "$out"/*.zip
