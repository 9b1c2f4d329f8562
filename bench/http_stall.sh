#!/usr/bin/env bash
# Thousands of slow and idle clients against zq-serve: opens the given number
# of connections (half idle keep-alive, half stalled inside a request head or
# a save's body), then times a new client's GET /langs and reports the
# server's resident memory and threads. "noread" makes every connection ask
# for a 64 MiB host file and read no more than its first byte instead;
# "noread-image" the same for a 64 MiB file inside a disc image (read through
# memory, piece by piece); "compare" runs both and prints the ratio of the
# server's resident memory (image / host; the target is at most 2).
# "uploads" makes the connections save uploads of 8 MiB each, all at once
# (try 700): every one must be answered and stored whole, and the server's
# peak resident memory is printed beside its input budget (256 MiB). The
# saves folder lies in /dev/shm when there is one, so that 5 GiB of fsync'd
# writes do not load the machine's disk. "stalled-uploads" makes each
# connection send 7 MiB of an 8 MiB upload and stop (try 40), then times a
# GET whose head comes in two writes and a small save (target: 100 ms).
# Every mode closes its connections at once at the end and prints the
# server's threads over the next 3 s. Needs a built tree (build/bin) and,
# for the image, xorriso.
#   bench/http_stall.sh [connections, default 10000] [noread|noread-image|compare|uploads|stalled-uploads]
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-10000}
mode=${2:-}
bin=${ZQ_SERVE:-build/bin/zq-serve}
tool=${ZQ_STALL_TOOL:-build/bin/http_stall}
[ -x "$bin" ] && [ -x "$tool" ] || { echo "build zq-serve and http_stall first"; exit 1; }
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((count + 100)) ] || { echo "descriptor limit $(ulimit -n) too low for $count connections"; exit 1; }
if [ "$mode" = compare ]; then
  host=$("$0" "$count" noread | tee /dev/stderr | sed -n 's/^server with .*: resident \([0-9]*\) kB.*/\1/p')
  image=$("$0" "$count" noread-image | tee /dev/stderr | sed -n 's/^server with .*: resident \([0-9]*\) kB.*/\1/p')
  [ -n "$host" ] && [ -n "$image" ] || { echo "no resident figures"; exit 1; }
  awk -v h="$host" -v i="$image" -v n="$count" 'BEGIN {
    printf "%d non-reading clients: resident %.1f MiB on a host file, %.1f MiB on a file in a disc image: ratio %.2f (target <= 2)\n",
      n, h / 1024, i / 1024, i / h }'
  exit 0
fi

work=$(mktemp -d /tmp/zq-stall-XXXXXX)
saves=$work/saves
if [ "$mode" = uploads ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then saves=$(mktemp -d /dev/shm/zq-saves-XXXXXX); fi
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" "$saves"
}
trap cleanup EXIT
mkdir -p "$work/data" "$work/web" "$work/home" "$saves"
echo hdb > "$work/data/Karnex.hdb"
echo page > "$work/web/index.html"
[ "$mode" = noread ] && head -c 67108864 /dev/urandom > "$work/web/big.bin"
data=$work/data
target=
if [ "$mode" = noread-image ]; then
  # The same large file, inside a disc image that is the game data.
  echo gam > "$work/data/Karnex.gam"
  head -c 67108864 /dev/urandom > "$work/data/big.bin"
  xorriso -as mkisofs -quiet -o "$work/data.iso" "$work/data" 2>/dev/null
  rm -rf "$work/data"
  data=$work/data.iso
  target=/data/big.bin
fi
# Port 0: the system picks a free port, which the server's log names.
HOME=$work/home ZQ_SYSTEM_FONT_DIRS= "$bin" --no-open --listen "127.0.0.1:0" --data "$data" \
  --web "$work/web" --saves "$saves" --trace "" 2>"$work/log" &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|^zq-serve: open http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/log")
  [ -n "$port" ] && curl -fs -o /dev/null "http://127.0.0.1:$port/langs" && break
  sleep 0.1
done
[ -n "$port" ] || { echo "zq-serve did not start:"; cat "$work/log"; exit 1; }
case "$mode" in
  noread-image) "$tool" "$port" "$count" "$pid" noread "$target" ;;
  uploads) "$tool" "$port" "$count" "$pid" uploads "$saves" ;;
  *) "$tool" "$port" "$count" "$pid" ${mode:+"$mode"} ;;
esac
