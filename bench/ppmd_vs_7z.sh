#!/usr/bin/env bash
# Decodes the same data with our PPMd decoder and with 7-Zip, side by side.
# For each large reference vector, the decoded bytes are packed into a ZIP with
# 7-Zip's PPMd method (the same model order and memory); "7zz t" of that ZIP is
# timed against our decoder on the reference block. 7-Zip's figure is given
# raw and with the cost of "7zz t" on a stored ZIP of the same bytes taken off
# (process start, reading, CRC), which leaves its decoding alone.
# Needs the 7zip package and a built tree (build/bin/ppmd_bench).
#   bench/ppmd_vs_7z.sh [rounds, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
bench=${PPMD_BENCH:-build/bin/ppmd_bench}
[ -x "$bench" ] || { echo "build ppmd_bench first ($bench)"; exit 1; }
sz=$(command -v 7zz || command -v 7z || true)
[ -n "$sz" ] || { echo "needs 7-Zip (apt-get install 7zip)"; exit 1; }

work=$(mktemp -d /tmp/zq-ppmdbench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Best wall time of a command over the rounds, in seconds.
best_of() {
  local best=-1 t0 t1 t
  for _ in $(seq "$rounds"); do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    t=$(( t1 - t0 ))
    if [ "$best" -lt 0 ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.6f", ns / 1e9 }'
}

"$bench" --dump "$work" > "$work/list"
"$bench" --time "$rounds" > "$work/ours"

printf '%-14s %9s %10s %10s %12s %8s %8s\n' vector bytes "ours MB/s" "7z MB/s" "7z-dec MB/s" ratio ratio-dec
while read -r name mem order; do
  (cd "$work" && "$sz" a -tzip -mm=PPMd -mmem="${mem}m" -mo="$order" "$name.zip" "$name.bin" >/dev/null &&
                 "$sz" a -tzip -mm=Copy "$name.copy.zip" "$name.bin" >/dev/null)
  read -r _ bytes ours < <(grep "^$name " "$work/ours")
  full=$(best_of "$sz" t "$work/$name.zip")
  copy=$(best_of "$sz" t "$work/$name.copy.zip")
  awk -v n="$name" -v b="$bytes" -v o="$ours" -v f="$full" -v c="$copy" 'BEGIN {
    d = f - c; if (d <= 0) d = f
    om = b / o / 1e6; fm = b / f / 1e6; dm = b / d / 1e6
    printf "%-14s %9d %10.2f %10.2f %12.2f %8.2f %8.2f\n", n, b, om, fm, dm, om / fm, om / dm }'
done < "$work/list"
echo "ratio: ours / 7-Zip (above 1.0 means faster); ratio-dec compares with 7-Zip's decoding alone"
