#!/usr/bin/env bash
# Decodes the same data with our PPMd decoder and with 7-Zip, side by side.
# For each large reference vector, the decoded bytes are packed into a ZIP with
# 7-Zip's PPMd method (the same model order and memory); "7zz t" of that ZIP is
# timed against our decoder on the reference block (model creation included,
# timed inside the process). 7-Zip's figure is given raw and with the time of
# "7zz t" on a stored ZIP of the same bytes taken off (process start, reading,
# CRC), which leaves its decoding alone. The three are run in turn, round
# after round, and each keeps its best time, so that a busy machine slows all
# of them alike.
# Needs the 7zip package and a built tree (build/bin/ppmd_bench).
#   bench/ppmd_vs_7z.sh [rounds, default 7]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
bench=${PPMD_BENCH:-build/bin/ppmd_bench}
[ -x "$bench" ] || { echo "build ppmd_bench first ($bench)"; exit 1; }
sz=$(command -v 7zz || command -v 7z || true)
[ -n "$sz" ] || { echo "needs 7-Zip (apt-get install 7zip)"; exit 1; }

work=$(mktemp -d /tmp/zq-ppmdbench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Wall time of a command in nanoseconds.
wall() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(( t1 - t0 ))
}
min() { if [ "$1" -lt 0 ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }

"$bench" --dump "$work" > "$work/list"

printf '%-14s %9s %10s %10s %12s %8s %8s\n' vector bytes "ours MB/s" "7z MB/s" "7z-dec MB/s" ratio ratio-dec
while read -r name mem order; do
  (cd "$work" && "$sz" a -tzip -mm=PPMd -mmem="${mem}m" -mo="$order" "$name.zip" "$name.bin" >/dev/null &&
                 "$sz" a -tzip -mm=Copy "$name.copy.zip" "$name.bin" >/dev/null)
  ours=-1 full=-1 copy=-1 bytes=0
  for _ in $(seq "$rounds"); do
    read -r _ bytes secs < <("$bench" --time 1 "$name")
    ours=$(min "$ours" "$(awk -v s="$secs" 'BEGIN { printf "%d", s * 1e9 }')")
    full=$(min "$full" "$(wall "$sz" t "$work/$name.zip")")
    copy=$(min "$copy" "$(wall "$sz" t "$work/$name.copy.zip")")
  done
  awk -v n="$name" -v b="$bytes" -v o="$ours" -v f="$full" -v c="$copy" 'BEGIN {
    d = f - c; if (d <= 0) d = f
    om = b / o * 1e3; fm = b / f * 1e3; dm = b / d * 1e3
    printf "%-14s %9d %10.2f %10.2f %12.2f %8.2f %8.2f\n", n, b, om, fm, dm, om / fm, om / dm }'
done < "$work/list"
echo "ratio: ours / 7-Zip (above 1.0 means faster); ratio-dec compares with 7-Zip's decoding alone"
