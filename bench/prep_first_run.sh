#!/usr/bin/env bash
# A first zq-prep run over a data set of many movies, one movie after the
# other (-j 1) against as many at once as the machine has cores (the
# default): both times and their ratio (target: the default at least 4 ×
# faster on 8 cores), and the bytes written to temporary files for ffmpeg
# (movies inside the disc image and the installer; target: at most 1 % of
# the movies' size). The movies are the QDMC test movie, each followed by a
# large "free" atom: half of them inside an ISO image, an eighth inside the
# game folder's installer archive, the rest on the host. Both runs must
# write the same cache, byte for byte. The data set is made under /tmp (or
# $ZQ_BENCH_DIR) and kept for later runs.
# Usage: bench/prep_first_run.sh [build-folder]   (default: build)
#   MOVIES=112 PAD_MIB=4 RUNS=1
set -euo pipefail
. "$(dirname "$0")/clock.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
prep=$build/bin/zq-prep
tool=$build/bin/prep_data_tool
for p in "$prep" "$tool"; do
  [ -x "$p" ] || { echo "build first: cmake --build $build --target zq-prep prep_data_tool" >&2; exit 2; }
done
command -v xorriso >/dev/null || { echo "xorriso is needed" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 2; }
movies=${MOVIES:-112}
pad_mib=${PAD_MIB:-4}
runs=${RUNS:-1}
work=${ZQ_BENCH_DIR:-/tmp/zq-prep-first}/data-$movies-${pad_mib}m
tone=$here/tests/fixtures/qdmc/tone-8k-mono.mov

if [ ! -f "$work/done" ]; then
  echo "making $movies movies of $pad_mib MiB..."
  rm -rf "$work"
  mkdir -p "$work"
  "$tool" "$tone" "$work" "$movies" $(( pad_mib * 1024 * 1024 )) > "$work/bytes"
  xorriso -no_rc -abort_on FAILURE -report_about FAILURE -outdev "stdio:$work/CD.iso" -volid KARNEX_CD \
    -joliet on -map "$work/cd" / -commit > /dev/null 2>&1
  rm -rf "$work/cd"
  touch "$work/done"
fi
movie_bytes=$(cat "$work/bytes")
data=(--data "$work/game" --data "$work/CD.iso")
run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
cat "$work/CD.iso" "$work/game/SETUP.EXE" "$work"/game/MOVIESA/* > /dev/null  # page cache warm

# A stand-in for ffmpeg that notes the size of every temporary input file,
# then runs the real one.
mkdir -p "$run_dir/bin"
cat > "$run_dir/bin/ffmpeg" <<SCRIPT
#!/bin/sh
case "\$7" in
  */qdmc-v1/.ffmpeg-input.*) wc -c < "\$7" >> "$run_dir/inputs" ;;
esac
exec ffmpeg "\$@"
SCRIPT
chmod +x "$run_dir/bin/ffmpeg"

# One first run into a fresh cache; prints its seconds. Checks the summary.
first_run() {
  local cache=$1; shift
  rm -rf "$cache"
  local t0 t1 out
  t0=$(now_ns)
  out=$(HOME=$run_dir "$prep" "${data[@]}" --cache "$cache" "$@" 2> "$run_dir/err" | tail -n 1) || true
  t1=$(now_ns)
  case "$out" in
    *"$movies QuickTime files scanned; QDMC: $movies converted, 0 already cached, 0 failed"*) ;;
    *) echo "the run did not convert every movie: $out" >&2; cat "$run_dir/err" >&2; exit 1 ;;
  esac
  awk -v ns="$((t1 - t0))" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

best() {
  local best=0 t
  for _ in $(seq "$runs"); do
    t=$(first_run "$@")
    if awk -v t="$t" -v b="$best" 'BEGIN { exit !(b == 0 || t < b) }'; then best=$t; fi
  done
  echo "$best"
}

t_one=$(best "$run_dir/cache-one" -j 1)
t_all=$(best "$run_dir/cache-all")
diff -r "$run_dir/cache-one/qdmc-v1" "$run_dir/cache-all/qdmc-v1" > /dev/null ||
  { echo "-j 1 and the default wrote different caches" >&2; exit 1; }
: > "$run_dir/inputs"
first_run "$run_dir/cache-count" --ffmpeg "$run_dir/bin/ffmpeg" > /dev/null
temp_bytes=$(awk '{ s += $1 } END { printf "%d", s }' "$run_dir/inputs")
temp_files=$(wc -l < "$run_dir/inputs" | tr -d ' ')

cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu)
echo "data: $movies movies, $(awk -v b="$movie_bytes" 'BEGIN { printf "%.1f", b / 2^20 }') MiB" \
  "($((movies / 2)) in an ISO image, $((movies / 8)) in the installer), $cores cores, best of $runs"
printf "%-36s %8s s\n" "zq-prep first run, -j 1" "$t_one" "zq-prep first run, default (-j $cores)" "$t_all"
awk -v a="$t_one" -v b="$t_all" 'BEGIN { printf "speed-up of the default over -j 1: %.2fx (target >= 4 on 8 cores)\n", a / b }'
awk -v t="$temp_bytes" -v n="$temp_files" -v m="$movie_bytes" 'BEGIN {
  printf "temporary files for ffmpeg: %d, %d bytes, %.4f%% of the movies (target <= 1%%)\n", n, t, 100 * t / m }'
