#!/usr/bin/env bash
# Decodes the same data with our PPMd decoder and with 7-Zip, side by side.
# For each large reference vector, the decoded bytes are packed into a ZIP with
# 7-Zip's PPMd method (the same model order and memory), as several copies of
# one file so that decoding, not 7-Zip's start, fills the run; "7zz t" of that
# ZIP is timed against our decoder on the reference block, decoded as many
# times one after the other (a model created for each, timed inside the
# process). 7-Zip's figure is given raw and with the time of "7zz t" on a
# stored ZIP of the same copies taken off (process start, reading, CRC),
# which leaves its decoding alone; all figures are per copy.
# Both sides are timed in CPU time (user + system), which a busy machine
# disturbs far less than wall time; the three are run in turn, round after
# round, and each keeps its best time.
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

# Each ZIP holds enough copies of a vector to decode to about this many bytes.
target_bytes=$((8 << 20))

# CPU time (user + system) of a command in nanoseconds, to the millisecond.
cpu() {
  local TIMEFORMAT='%3U %3S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%d", (a[1] + a[2]) * 1e9 }'
}
min() { if [ "$1" -lt 0 ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }

"$bench" --dump "$work" > "$work/list"

printf '%-14s %9s %6s %10s %10s %12s %8s %8s\n' vector bytes copies "ours MB/s" "7z MB/s" "7z-dec MB/s" ratio ratio-dec
while read -r name mem order; do
  size=$(wc -c < "$work/$name.bin" | tr -d ' ')
  copies=$(( (target_bytes + size - 1) / size ))
  mkdir "$work/$name"
  for i in $(seq "$copies"); do cp "$work/$name.bin" "$work/$name/$i.bin"; done
  (cd "$work/$name" && "$sz" a -tzip -mm=PPMd -mmem="${mem}m" -mo="$order" ../"$name.zip" ./*.bin >/dev/null &&
                        "$sz" a -tzip -mm=Copy ../"$name.copy.zip" ./*.bin >/dev/null)
  ours=-1 full=-1 copy=-1 bytes=0
  for _ in $(seq "$rounds"); do
    read -r _ bytes secs < <("$bench" --time 1 "$name" "$copies")
    ours=$(min "$ours" "$(awk -v s="$secs" 'BEGIN { printf "%d", s * 1e9 }')")
    full=$(min "$full" "$(cpu "$sz" t "$work/$name.zip")")
    copy=$(min "$copy" "$(cpu "$sz" t "$work/$name.copy.zip")")
  done
  awk -v n="$name" -v b="$bytes" -v k="$copies" -v o="$ours" -v f="$full" -v c="$copy" 'BEGIN {
    d = f - c; if (d <= 0) d = f
    om = b / o * 1e3; fm = b * k / f * 1e3; dm = b * k / d * 1e3
    printf "%-14s %9d %6d %10.2f %10.2f %12.2f %8.2f %8.2f\n", n, b, k, om, fm, dm, om / fm, om / dm }'
done < "$work/list"
echo "ratio: ours / 7-Zip (above 1.0 means faster); ratio-dec compares with 7-Zip's decoding alone"
