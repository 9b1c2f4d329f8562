#!/usr/bin/env bash
# Apple disk images (.dmg) side by side with dmg2img:
#  1. read a 64 MiB movie-like file whole out of a zlib .dmg (zq, in the
#     server's 256 KiB pieces) against dmg2img converting the same image,
#     both in bytes out per second;
#  2. a 1 MiB range at a few places: chunks decoded against chunks touched;
#  3. the peak resident memory of the whole read, against the chunk cache's cap;
#  4. opening seven CDs as .dmg against the same seven as .iso;
#  5. looking through a folder of 10,000 files that are not disc images.
# Inputs are made under /tmp (or $ZQ_BENCH_DIR) and kept for later runs.
# Usage: bench/dmg_compare.sh [build-folder]   (default: build)
set -euo pipefail
. "$(dirname "$0")/clock.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
tool=$build/bin/dmg_tool
[ -x "$tool" ] || { echo "build dmg_tool first: cmake --build $build --target dmg_tool" >&2; exit 2; }
command -v dmg2img >/dev/null || { echo "dmg2img is needed (scripts/deps.sh test)" >&2; exit 2; }
work=${ZQ_BENCH_DIR:-/tmp/zq-dmg-bench}
runs=${RUNS:-5}
mkdir -p "$work"

if [ ! -f "$work/movie.dmg" ]; then
  echo "making a 64 MiB movie and its images..."
  rm -rf "$work/tree" && mkdir -p "$work/tree"
  "$tool" movie "$work/tree/MOVIE.MOV" 64
  xorriso -outdev "$work/movie.iso" -joliet on -map "$work/tree" / >/dev/null 2>&1
  "$tool" make "$work/movie.iso" "$work/movie.dmg"
  rm -rf "$work/tree"
fi
if [ ! -f "$work/cd7.dmg" ]; then
  echo "making seven CDs..."
  for n in 1 2 3 4 5 6 7; do
    rm -rf "$work/cd" && mkdir -p "$work/cd/KV" "$work/cd/MOVIES"
    for f in $(seq 200); do printf 'scene %s of disc %s\n' "$f" "$n" > "$work/cd/KV/S$f.DAT"; done
    for f in $(seq 40); do head -c 300000 /dev/urandom > "$work/cd/MOVIES/M$f.MOV"; done
    printf 'nav %s\n' "$n" > "$work/cd/NAV$n.NMV"
    [ "$n" = 1 ] && for f in Karnex.hdb Karnex.gam Karnex.exe; do echo "$f" > "$work/cd/$f"; done
    xorriso -outdev "$work/cd$n.iso" -volid "KARNEX_$n" -joliet on -map "$work/cd" / >/dev/null 2>&1
    "$tool" make "$work/cd$n.iso" "$work/cd$n.dmg"
  done
  rm -rf "$work/cd"
fi

cat "$work"/*.dmg "$work"/*.iso > /dev/null
echo "load: $(uptime)"

movie=$((64 * 1024 * 1024))
image=$(stat -c %s "$work/movie.iso" 2>/dev/null || stat -f %z "$work/movie.iso")
t_zq=$(best "$tool" read "$work/movie.dmg" MOVIE.MOV)
t_d2i=$(best dmg2img -s "$work/movie.dmg" "$work/out.img")
rm -f "$work/out.img"
echo
echo "read a 64 MiB file out of a zlib .dmg (best of $runs)"
awk -v t="$t_zq" -v b="$movie" 'BEGIN { printf "  %-36s %8.4f s  %7.1f MiB/s out\n", "zq (256 KiB pieces, one file)", t, b / t / 1048576 }'
awk -v t="$t_d2i" -v b="$image" 'BEGIN { printf "  %-36s %8.4f s  %7.1f MiB/s out\n", "dmg2img (the whole image)", t, b / t / 1048576 }'
awk -v z="$t_zq" -v d="$t_d2i" -v m="$movie" -v i="$image" \
  'BEGIN { printf "  zq / dmg2img, bytes out per second: %.2fx (target >= 1.0)\n", (m / z) / (i / d) }'

echo
echo "1 MiB ranges: chunks decoded / chunks touched"
for at in 0 $((5 * 1048576 + 12345)) $((33 * 1048576 - 1)) $((60 * 1048576 + 512)); do
  read -r decoded touched < <("$tool" range "$work/movie.dmg" "$at" 1048576)
  printf '  at %10d: %d / %d\n' "$at" "$decoded" "$touched"
done

echo
echo "memory while reading the 64 MiB file"
"$tool" read "$work/movie.dmg" MOVIE.MOV 2>&1 >/dev/null | sed 's/^/  /'
echo "  (the chunk cache holds at most 4 chunks of 1 MiB)"

t_iso=$(best "$tool" open "$work"/cd[1-7].iso)
t_dmg=$(best "$tool" open "$work"/cd[1-7].dmg)
echo
echo "open seven CDs as one data set (best of $runs)"
printf '  %-12s %8.4f s\n' ".iso" "$t_iso" ".dmg" "$t_dmg"
awk -v i="$t_iso" -v d="$t_dmg" 'BEGIN { printf "  .dmg / .iso: %.2fx (target <= 1.2)\n", d / i }'

# Sniffing by content: a folder of 10,000 files that are not disc images
# (from 100 bytes to 54 KiB, past the first probes) is turned down as a whole.
if [ ! -f "$work/many/f10000.dat" ]; then
  mkdir -p "$work/many"
  for f in $(seq 10000); do head -c $(( (f % 7) * 9000 + 100 )) /dev/zero > "$work/many/f$f.dat"; done
fi
t_many=$(best "$tool" open "$work/many")
echo
echo "a folder of 10,000 files that are not disc images, looked through (best of $runs)"
printf '  %-12s %8.4f s (target: well under 1 s)\n' "zq" "$t_many"
