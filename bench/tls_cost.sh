#!/usr/bin/env bash
# The cost of TLS on an upgrade: one acknowledged upgrade of a simulated type-B camera through
# kestrune-dvrd by kestrune-cli, with and without TLS, run side by side (alternating). Prints
# the wall time and CPU (user+system) of kestrune-cli and the CPU kestrune-dvrd spent on the
# upgrade (from /proc, 10 ms ticks). Not a test: nothing is asserted.
#
#   bench/tls_cost.sh BASE_BIN_DIR TLS_BIN_DIR [blocks] [runs]
#
# Each BIN_DIR holds cli/kestrune-cli and dvrd/kestrune-dvrd of a build: BASE one of the link
# without TLS (the commit before it came), TLS one of this tree. See bench/README.md.
set -euo pipefail

base=$(realpath "${1:?build folder of the link without TLS}")
new=$(realpath "${2:?build folder of the link with TLS}")
blocks=${3:-4}
runs=${4:-2}
work=$(mktemp -d /tmp/kes-tls-bench-XXXXXX)
dvrd_pid=
cleanup() {
  [[ -n $dvrd_pid ]] && kill "$dvrd_pid" 2>/dev/null && wait "$dvrd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((blocks * 1024)) /dev/urandom >"$work/R2460B_V02.bin"
ticks=$(getconf CLK_TCK)

cpu_ticks() {  # utime + stime of a process, in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

one_run() {  # label bin_dir
  local label=$1 dir=$2 folder="$work/$1"
  rm -rf "$folder" && mkdir -p "$folder"
  printf '[listen]\naddress = "127.0.0.1"\nport = 0\n\n[[port]]\nnumber = 2\ncameras = ["id=1,type=B,form=A"]\n' \
    >"$folder/dvrd.toml"
  echo 24680 | "$dir/dvrd/kestrune-dvrd" adduser --config "$folder/dvrd.toml" admin 2>/dev/null
  "$dir/dvrd/kestrune-dvrd" run --config "$folder/dvrd.toml" 2>"$folder/dvrd.log" &
  dvrd_pid=$!
  for _ in $(seq 100); do grep -q "listening on" "$folder/dvrd.log" && break; sleep 0.05; done
  local line port key=()
  line=$(grep "listening on" "$folder/dvrd.log")
  port=$(sed -E 's/.* port ([0-9]+),.*/\1/' <<<"$line")
  if [[ $line == *"TLS key "* ]]; then
    key=(--dvr-fingerprint "$(sed -E 's/.*TLS key (SHA256:[^ ;]+).*/\1/' <<<"$line")")
  fi
  local before after
  before=$(cpu_ticks "$dvrd_pid")
  (cd "$work" && KESTRUNE_PASSWORD=24680 XDG_CONFIG_HOME="$folder" KESTRUNE_RECORD="$folder/record.sqlite" /usr/bin/time -f '%e %U %S' \
    -o "$folder/time" "$dir/cli/kestrune-cli" --dvr "127.0.0.1:$port" "${key[@]}" \
    --dvr-port COM2 --id 1 upgrade R2460B_V02.bin >"$folder/cli.out" 2>"$folder/cli.err") ||
    { echo "$label: the upgrade failed:" && cat "$folder/cli.err"; exit 1; }
  after=$(cpu_ticks "$dvrd_pid")
  kill "$dvrd_pid" && wait "$dvrd_pid" 2>/dev/null || true
  dvrd_pid=
  read -r wall user sys <"$folder/time"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v d=$((after - before)) -v t="$ticks" \
    'BEGIN { printf "%-8s %10.2f %12.2f %14.2f\n", l, w, u + s, d / t }'
}

echo "one upgrade of $blocks blocks, $runs run(s) each, alternating"
printf "%-8s %10s %12s %14s\n" link "wall s" "cli CPU s" "dvrd CPU s"
for _ in $(seq "$runs"); do
  one_run plain "$base"
  one_run tls "$new"
done
