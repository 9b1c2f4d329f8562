#!/usr/bin/env bash
# Time to the first and to the last byte of a 4 MB PPMd-compressed installer
# entry served by zq-serve out of a disc image, against the same bytes stored
# in the same archive:
#   cold   a fresh server, nothing decoded yet, asked for the whole entry;
#   tail   a fresh server asked only for the last 64 KiB of the entry;
#   warm   the same server asked for the entry again;
#   stored the stored copy of the same bytes.
# The archive's game database (Karnex.hdb) holds the same 4 MB stream: the
# server decodes it in the background as soon as it listens, so the cold
# request above also shows what that costs a request for another entry.
# With ZQ_DECODE_LOG the server notes every decode and its
# duration; the script reports the background decode of Karnex.hdb and the
# first byte of Karnex.hdb asked for once that decode is done.
# Every body is compared with the reference bytes. Best and median of RUNS
# fresh servers (default 5).
# Usage: bench/installer_first_byte.sh [build-folder]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
serve=$build/bin/zq-serve
tool=$build/bin/archive_tool
client=$build/bin/first_byte
for p in "$serve" "$tool" "$client"; do
  [ -x "$p" ] || { echo "build it first: cmake --build $build --target zq-serve archive_tool first_byte" >&2; exit 2; }
done
command -v xorriso >/dev/null || { echo "xorriso is needed" >&2; exit 2; }
runs=${RUNS:-5}
work=$(mktemp -d /tmp/zq-first-byte.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf -- "$work"
}
trap cleanup EXIT

"$tool" "$work/cd"
xorriso -no_rc -abort_on FAILURE -report_about FAILURE -outdev "stdio:$work/SETUP.iso" -volid KARNEX_SETUP \
  -joliet on -map "$work/cd" / -commit >/dev/null 2>&1
mkdir -p "$work/home" "$work/web" "$work/saves"

# Starts a fresh server; sets pid and port once it listens.
start() {
  : > "$work/decode.log"
  HOME=$work/home ZQ_DECODE_LOG=$work/decode.log "$serve" --data "$work/SETUP.iso" --web "$work/web" \
    --saves "$work/saves" --listen 127.0.0.1:0 --no-open 2> "$work/serve.err" &
  pid=$!
  for _ in $(seq 2000); do
    port=$(sed -n 's|^zq-serve: open http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/serve.err")
    [ -n "$port" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  echo "zq-serve did not start:" >&2
  cat "$work/serve.err" >&2
  exit 1
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }

# GET of /data/$1 (with an optional Range value $2); prints the times to the
# first and the last byte in milliseconds, and checks the body against the
# reference (the range "-N" is the last N bytes).
fetch() {
  local out=$work/body range=() t
  [ -n "${2:-}" ] && range=("bytes=$2")
  # bash before 4.4 (macOS has 3.2) calls an empty array unbound.
  t=$("$client" "$port" "/data/$1" "$out" ${range[@]+"${range[@]}"}) || { echo "GET /data/$1 failed: $t" >&2; exit 1; }
  if [ -n "${2:-}" ]; then
    cmp -s "$out" <(tail -c "${2#-}" "$work/reference.bin") || { echo "wrong bytes for $1 $2" >&2; exit 1; }
  else
    cmp -s "$out" "$work/reference.bin" || { echo "wrong bytes for $1" >&2; exit 1; }
  fi
  echo "${t% *}"
}

# The log line of a finished decode of $1, waited for up to 60 s once the
# log shows that decode started.
decoded_line() {
  grep -q "^decoding $1\$" "$work/decode.log" || return 1
  for _ in $(seq 6000); do
    if grep -q "^decoded $1 " "$work/decode.log"; then grep -m1 "^decoded $1 " "$work/decode.log"; return 0; fi
    sleep 0.01
  done
  return 1
}

: > "$work/results"
for _ in $(seq "$runs"); do
  start
  read -r f l < <(fetch Big.bin); echo "cold_first $f" >> "$work/results"; echo "cold_last $l" >> "$work/results"
  read -r f l < <(fetch Big.bin); echo "warm_first $f" >> "$work/results"; echo "warm_last $l" >> "$work/results"
  read -r f l < <(fetch Big.raw); echo "stored_first $f" >> "$work/results"; echo "stored_last $l" >> "$work/results"
  if line=$(decoded_line Karnex.hdb); then
    echo "background_ms $(sed -n 's/.* in \([0-9]*\) ms.*/\1/p' <<< "$line")" >> "$work/results"
    read -r f l < <(fetch Karnex.hdb); echo "hdb_first $f" >> "$work/results"; echo "hdb_last $l" >> "$work/results"
  fi
  stop
  start
  read -r f l < <(fetch Big.bin -65536); echo "tail_first $f" >> "$work/results"; echo "tail_last $l" >> "$work/results"
  stop
done

echo "4133882-byte entry (PPMd order 3, 8 MiB model) from a disc image; $runs fresh servers"
echo "milliseconds:        best   median"
for key in cold_first cold_last tail_first tail_last warm_first warm_last stored_first stored_last \
           background_ms hdb_first hdb_last; do
  vals=$(awk -v k="$key" '$1 == k { print $2 }' "$work/results" | sort -g)
  [ -n "$vals" ] || { printf '%-18s %s\n' "$key" "-"; continue; }
  n=$(wc -l <<< "$vals")
  best=$(head -n 1 <<< "$vals")
  median=$(sed -n "$(( (n + 1) / 2 ))p" <<< "$vals")
  printf '%-18s %7s %8s\n' "$key" "$best" "$median"
done
