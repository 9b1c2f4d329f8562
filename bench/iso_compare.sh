#!/usr/bin/env bash
# Disc image reading side by side with bsdtar (libarchive) and isoinfo:
#  1. open a DVD-sized tree (tens of thousands of files in thousands of
#     folders, made by xorriso) and list every path;
#  2. read a 256 MiB file out of a plain image and out of a raw 2352-byte
#     image through a data set, against bsdtar -xOf from the plain image.
# Inputs are made under /tmp (or $ZQ_BENCH_DIR) and kept for later runs.
# Usage: bench/iso_compare.sh [build-folder]   (default: build)
set -euo pipefail
. "$(dirname "$0")/clock.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
tool=$build/bin/iso_tool
[ -x "$tool" ] || { echo "build iso_tool first: cmake --build $build --target iso_tool" >&2; exit 2; }
work=${ZQ_BENCH_DIR:-/tmp/zq-iso-bench}
folders=${FOLDERS:-4000}
per_folder=${FILES_PER_FOLDER:-10}
runs=${RUNS:-5}
mkdir -p "$work"

if [ ! -f "$work/dvd.iso" ]; then
  echo "making $((folders * per_folder)) files in $folders folders..."
  rm -rf "$work/tree"
  "$tool" tree "$work/tree" "$folders" "$per_folder"
  xorriso -outdev "$work/dvd.iso" -joliet on -map "$work/tree" / >/dev/null 2>&1
fi
if [ ! -f "$work/big.iso" ]; then
  echo "making a 256 MiB file and its images..."
  mkdir -p "$work/bigtree"
  head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/bigtree/big.bin"
  xorriso -outdev "$work/big.iso" -joliet on -map "$work/bigtree" / >/dev/null 2>&1
  "$tool" raw "$work/big.iso" "$work/big.bin"
  rm -rf "$work/bigtree"
fi

# Warm the page cache so every contender reads from memory.
cat "$work/dvd.iso" "$work/big.iso" "$work/big.bin" > /dev/null

paths_zq=$("$tool" list "$work/dvd.iso" | wc -l)
paths_tar=$(bsdtar -tf "$work/dvd.iso" | wc -l)
echo "dvd.iso: $(du -h "$work/dvd.iso" | cut -f1), paths listed: zq $paths_zq, bsdtar $paths_tar"

t_zq=$(best "$tool" list "$work/dvd.iso")
t_tar=$(best bsdtar -tf "$work/dvd.iso")
t_isoinfo=$(best isoinfo -l -i "$work/dvd.iso")
echo
echo "open and list every path (best of $runs)"
printf '  %-28s %8.4f s\n' "zq iso" "$t_zq" "bsdtar -tf" "$t_tar" "isoinfo -l" "$t_isoinfo"
awk -v z="$t_zq" -v b="$t_tar" -v i="$t_isoinfo" \
  'BEGIN { printf "  speed-up: %.1fx over bsdtar, %.1fx over isoinfo (target: > 1 for both)\n", b / z, i / z }'

mib=256
t_plain=$(best "$tool" read "$work/big.iso" big.bin)
t_raw=$(best "$tool" read "$work/big.bin" big.bin)
t_tarx=$(best bsdtar -xOf "$work/big.iso" big.bin)
echo
echo "read a $mib MiB file (best of $runs)"
for row in "zq data set, plain image:$t_plain" "zq data set, raw 2352 image:$t_raw" "bsdtar -xOf, plain image:$t_tarx"; do
  name=${row%:*}; t=${row##*:}
  awk -v n="$name" -v t="$t" -v m="$mib" 'BEGIN { printf "  %-28s %8.4f s  %7.0f MiB/s\n", n, t, m / t }'
done
awk -v p="$t_plain" -v r="$t_raw" -v b="$t_tarx" \
  'BEGIN { printf "  throughput vs bsdtar: plain %.2fx (target >= 1.0), raw %.2fx (target >= 0.7)\n", b / p, b / r }'
