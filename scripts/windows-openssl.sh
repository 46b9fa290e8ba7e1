#!/usr/bin/env bash
# Cross-builds OpenSSL (static, for x86_64-w64-mingw32) into build/openssl-win for the Windows
# build's DVR link: Debian has no OpenSSL for mingw-w64, and Wine's SChannel cannot do TLS 1.3.
# The source is Debian's own, from the archive this machine's apt already uses: its `deb`
# entries for this release's main component become `deb-src` entries of a private sources list,
# so that the machine's apt configuration is left alone; apt checks it against the signed
# index. Skipped when that version is already built here; a build made by another checkout of
# this machine (kept under ~/.cache/kestrune, keyed by the version and this script) is copied.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$PWD/build/openssl-win
work=$PWD/build/openssl-src
mkdir -p "$work/lists/partial"
if ! scripts/apt-source-entries.py >"$work/src.list"; then
    echo "windows-openssl: cannot fetch OpenSSL's source without a Debian archive in apt's sources" >&2
    exit 1
fi
apt_private=(-o "Dir::Etc::SourceList=$work/src.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$work/lists" -o Dir::Cache::srcpkgcache= -o Dir::Cache::pkgcache=)

apt-get "${apt_private[@]}" -qq update
version=$(apt-cache "${apt_private[@]}" showsrc openssl | awk '/^Version:/ { print $2; exit }')
upstream=${version%%-*}
if [[ -f $out/built-$upstream ]]; then
    echo "windows-openssl: OpenSSL $upstream already built in $out"
    exit 0
fi
recipe=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/kestrune/openssl-win-$upstream-$recipe
if [[ -f $cache/built-$upstream ]]; then
    rm -rf "$out"
    cp -a "$cache" "$out"
    echo "windows-openssl: OpenSSL $upstream copied from $cache"
    exit 0
fi

(cd "$work" && apt-get "${apt_private[@]}" -qq source --download-only "openssl=$version")
rm -rf "$work/openssl-$upstream" "$out"
tar -xzf "$work/openssl_$upstream.orig.tar.gz" -C "$work"

# What the link needs: TLS 1.3 with ECDHE (P-256, X25519), AES-GCM and ChaCha20-Poly1305,
# SHA-2, and X.509 certificates (ECDSA keys) for the pin and the channel binding. Old ciphers,
# old protocols and the unused formats are left out: a fifth fewer objects to compile.
cd "$work/openssl-$upstream"
./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$out" --libdir=lib \
    no-shared no-tests no-engine no-module no-legacy no-dso no-autoload-config no-ui-console \
    no-ssl3 no-tls1 no-tls1_1 no-dtls no-srp no-srtp no-psk no-comp no-ct no-ocsp no-cms no-ts \
    no-aria no-bf no-blake2 no-camellia no-cast no-des no-dsa no-ec2m no-gost no-idea no-md4 \
    no-mdc2 no-ocb no-rc2 no-rc4 no-rmd160 no-scrypt no-seed no-siphash no-sm2 no-sm3 no-sm4 \
    no-whirlpool >/dev/null
make -j2 build_libs >/dev/null
make install_dev >/dev/null
touch "$out/built-$upstream"
echo "windows-openssl: OpenSSL $upstream built in $out"
# Kept for the next checkout; copied whole first, so that a half-copied cache is never taken.
mkdir -p "$(dirname "$cache")"
rm -rf "$cache.partial"
cp -a "$out" "$cache.partial"
rm -rf "$cache"
mv "$cache.partial" "$cache"
