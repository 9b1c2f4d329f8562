#!/usr/bin/env bash
# A second zq-prep run over a converted data set decodes nothing and reads
# each movie once; its time is set against `cat` of the same files to
# /dev/null and a plain FNV-1a 64 loop over them (read and hash, the floor
# that the freshness test sets). Movies are hashed side by side, one per
# core; target on 8 cores: at most 0.35 × the (single-thread) FNV loop.
# The data set (GiB of movies: the QDMC test movie followed by a large
# "free" atom, so ffmpeg still decodes it) is made under /tmp (or
# $ZQ_BENCH_DIR) and kept for later runs.
# Usage: bench/prep_rerun.sh [build-folder]   (default: build)
#   GIB=3 MOVIES=12 RUNS=5
set -euo pipefail
. "$(dirname "$0")/clock.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
prep=$build/bin/zq-prep
floor=$build/bin/fnv_floor
for p in "$prep" "$floor"; do
  [ -x "$p" ] || { echo "build first: cmake --build $build --target zq-prep fnv_floor" >&2; exit 2; }
done
work=${ZQ_BENCH_DIR:-/tmp/zq-prep-bench}
gib=${GIB:-3}
movies=${MOVIES:-12}
runs=${RUNS:-5}
data=$work/data-${gib}g-$movies
cache=$work/cache-${gib}g-$movies
tone=$here/tests/fixtures/qdmc/tone-8k-mono.mov

if [ ! -f "$data/done" ]; then
  echo "making $movies movies, $gib GiB in all..."
  rm -rf "$data" "$cache"
  mkdir -p "$data"
  echo database > "$data/Karnex.hdb"
  pad=$(( gib * 1024 * 1024 * 1024 / movies - $(wc -c < "$tone" | tr -d ' ') ))
  for i in $(seq "$movies"); do
    dir=$data/Movies$(( i % 4 ))
    mkdir -p "$dir"
    f=$dir/M$i.MOV
    cp "$tone" "$f"
    # A "free" atom: 32-bit big-endian size (header included), type, payload.
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(( (pad >> 24) & 255 )) $(( (pad >> 16) & 255 )) \
      $(( (pad >> 8) & 255 )) $(( pad & 255 )))free" >> "$f"
    head -c $(( pad - 8 )) /dev/urandom >> "$f"
  done
  touch "$data/done"
fi
files=()
while IFS= read -r f; do files+=("$f"); done < <(find "$data" -name '*.MOV' | sort)
if [ ! -d "$cache" ]; then
  echo "first run (decoding)..."
  "$prep" --data "$data" --cache "$cache" > /dev/null 2>&1
fi
cat "${files[@]}" > /dev/null  # warm the page cache

out=$("$prep" --data "$data" --cache "$cache" 2>/dev/null | tail -n 1)
case "$out" in
  *" 0 converted, $movies already cached, 0 failed"*) ;;
  *) echo "the second run did not find every movie cached: $out" >&2; exit 1 ;;
esac
bytes=$(cat "${files[@]}" | wc -c)
t_prep=$(best "$prep" --data "$data" --cache "$cache")
t_cat=$(best cat "${files[@]}")
t_fnv=$(best "$floor" "${files[@]}")
split=$("$floor" "${files[@]}")
echo "data: $movies movies, $(awk -v b="$bytes" 'BEGIN { printf "%.2f", b / 2^30 }') GiB (page cache warm), best of $runs"
printf "%-34s %8s s\n" "zq-prep second run" "$t_prep" "cat > /dev/null" "$t_cat" "FNV-1a 64 loop (read + hash)" "$t_fnv"
echo "fnv_floor: $split"
awk -v p="$t_prep" -v f="$t_fnv" -v c="$t_cat" -v s="$split" 'BEGIN {
  split(s, w, " "); hash = w[5];
  printf "ratio zq-prep / FNV loop: %.2f (target <= 0.35 on 8 cores); / cat: %.2f\n", p / f, p / c;
  printf "hashing: %.3f s, %.0f%% of the zq-prep run\n", hash, 100 * hash / p }'
