#!/usr/bin/env bash
# Opening the game data, end to end: zq-serve started on a seven-CD set
# (--data, seven xorriso images) with a DVD image as English data
# (--en-data, whose FRENCH folder becomes a language data set), timed from
# the start of the process to its first answer, side by side with bsdtar -tf
# listing the same eight images. Then the server's resident memory with every
# set mounted. Inputs (tens of thousands of files) are made under /tmp (or
# $ZQ_BENCH_DIR) and kept for later runs.
# Usage: bench/open_data.sh [build-folder]   (default: build)
set -euo pipefail
. "$(dirname "$0")/clock.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
serve=$build/bin/zq-serve
tool=$build/bin/iso_tool
for b in "$serve" "$tool"; do
  [ -x "$b" ] || { echo "build first: cmake --build $build ($b missing)" >&2; exit 2; }
done
work=${ZQ_BENCH_DIR:-/tmp/zq-open-bench}
cd_folders=${CD_FOLDERS:-300}
dvd_folders=${DVD_FOLDERS:-2000}
per_folder=${FILES_PER_FOLDER:-10}
runs=${RUNS:-5}
mkdir -p "$work"

required="Karnex.hdb Karnex.gam Karnex.exe KarnexT.dll Jrn.ttr"
if [ ! -f "$work/DVD.iso" ]; then
  echo "making seven CDs of $((cd_folders * per_folder)) files and a DVD of $((2 * dvd_folders * per_folder))..."
  rm -rf "$work/src"
  for n in 1 2 3 4 5 6 7; do
    d=$work/src/CD$n
    "$tool" tree "$d/MOVIES" "$cd_folders" "$per_folder"
    mkdir -p "$d/KV"
    echo "CD$n" > "$d/NAV$n.NMV"
    echo "CD$n" > "$d/KV/SCENE.DAT"
    if [ "$n" = 1 ]; then
      mkdir -p "$d/MININST"
      for f in $required; do echo "CD1 $f" > "$d/MININST/$f"; done
    fi
    xorriso -outdev "$work/CD$n.iso" -joliet on -volid "KARNEX_CD$n" -map "$d" / >/dev/null 2>&1
  done
  for lang in ENGLISH FRENCH; do
    d=$work/src/DVD/$lang
    "$tool" tree "$d/MOVIES" "$dvd_folders" "$per_folder"
    mkdir -p "$d/KV"
    for f in $required NAV1.NMV NAV2.NMV NAV3.NMV NAV4.NMV NAV5.NMV NAV6.NMV NAV7.NMV KV/SCENE.DAT; do
      echo "$lang $f" > "$d/$f"
    done
  done
  xorriso -outdev "$work/DVD.iso" -joliet on -volid KARNEX_DVD -map "$work/src/DVD" / >/dev/null 2>&1
  rm -rf "$work/src"
fi
images=("$work"/CD{1..7}.iso "$work/DVD.iso")
cat "${images[@]}" > /dev/null  # page cache warm for both contenders

run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
mkdir -p "$run_dir/home" "$run_dir/web"
echo page > "$run_dir/web/index.html"

# Starts zq-serve on a free port and waits for its first answer; prints
# "seconds pid port".
start_serve() {
  local port=$((20000 + RANDOM % 20000))
  local args=()
  for n in 1 2 3 4 5 6 7; do args+=(--data "$work/CD$n.iso"); done
  args+=(--en-data "$work/DVD.iso" --web "$run_dir/web" --saves "$run_dir/saves" --listen "127.0.0.1:$port" --no-open)
  local t0 t1
  t0=$(now_ns)
  HOME=$run_dir/home ZQ_CACHE=$run_dir/none "$serve" "${args[@]}" > /dev/null 2> "$run_dir/log" &
  local pid=$!
  until curl -sf -o /dev/null "http://127.0.0.1:$port/langs"; do
    kill -0 "$pid" 2>/dev/null || { cat "$run_dir/log" >&2; exit 1; }
    sleep 0.002
  done
  t1=$(now_ns)
  awk -v ns="$((t1 - t0))" -v pid="$pid" -v port="$port" 'BEGIN { printf "%.4f %d %d\n", ns / 1e9, pid, port }'
}

best_serve=0
for _ in $(seq "$runs"); do
  read -r t pid port < <(start_serve)
  if awk -v t="$t" -v b="$best_serve" 'BEGIN { exit !(b == 0 || t < b) }'; then best_serve=$t; fi
  last_pid=$pid last_port=$port
  kill "$pid"; wait "$pid" 2>/dev/null || true
done

best_tar=0
for _ in $(seq "$runs"); do
  t0=$(now_ns)
  for i in "${images[@]}"; do bsdtar -tf "$i" > /dev/null; done
  t1=$(now_ns)
  t=$(awk -v ns="$((t1 - t0))" 'BEGIN { printf "%.4f", ns / 1e9 }')
  if awk -v t="$t" -v b="$best_tar" 'BEGIN { exit !(b == 0 || t < b) }'; then best_tar=$t; fi
done

paths=0
for i in "${images[@]}"; do paths=$((paths + $(bsdtar -tf "$i" | wc -l))); done
echo "eight images: $(du -ch "${images[@]}" | tail -1 | cut -f1), $paths paths"
echo
echo "start-up to the first answer vs listing the same images (best of $runs)"
printf '  %-44s %8.4f s\n' "zq-serve (7 CDs + DVD English + French)" "$best_serve" "bsdtar -tf, the eight images" "$best_tar"
awk -v z="$best_serve" -v b="$best_tar" 'BEGIN { printf "  speed-up: %.2fx over bsdtar (target: > 1)\n", b / z }'

# Memory with every set mounted, after the indexes have been built once.
read -r _ pid port < <(start_serve)
curl -sf -o /dev/null "http://127.0.0.1:$port/en-index"
curl -sf -o /dev/null "http://127.0.0.1:$port/lang-index/1"
echo
echo "zq-serve with every set mounted:"
if [ -r "/proc/$pid/status" ]; then
  grep -E '^(VmRSS|VmHWM)' "/proc/$pid/status" | sed 's/^/  /'
else
  # Without /proc (macOS) ps tells the resident size but not its peak.
  echo "  resident: $(ps -o rss= -p "$pid" | tr -d ' ') kB (the peak is not known here)"
fi
echo "  language data sets: $(curl -sf "http://127.0.0.1:$port/langs" | tail -n +2 | tr '\n' ';')"
kill "$pid"; wait "$pid" 2>/dev/null || true
