#!/usr/bin/env bash
# zq-serve's start-up to its first answer when it has to find the game data
# itself, next to the same data given with --data. The current folder holds
# a seven-CD set (xorriso images, each with a few thousand files), an
# installed game folder and a few hundred unrelated files and folders; the
# search ranks the two candidates and takes the CD set (more images). Each
# run gets a fresh HOME and settings file, so nothing is remembered.
# With strace installed it also counts how often each image file is opened
# in a scanning start (the probe of the image test, then one read of its tree).
# Usage: bench/locate_startup.sh [build-folder]   (default: build)
set -euo pipefail
. "$(dirname "$0")/clock.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
serve=$build/bin/zq-serve
[ -x "$serve" ] || { echo "build zq-serve first: cmake --build $build --target zq-serve" >&2; exit 2; }
work=${ZQ_BENCH_DIR:-/tmp/zq-locate-bench}
runs=${RUNS:-7}
files_per_cd=${FILES_PER_CD:-3000}
mkdir -p "$work/here"

if [ ! -f "$work/here/CD7.iso" ]; then
  echo "making seven CD images of $files_per_cd files each, an installed folder and 300 other files..."
  for n in 1 2 3 4 5 6 7; do
    d=$work/cd$n
    rm -rf "$d"
    mkdir -p "$d/KV" "$d/KN"
    echo "nav $n" > "$d/NAV$n.NMV"
    for ((f = 0; f * 100 < files_per_cd; f++)); do
      mkdir -p "$d/KN/F$f"
      for ((i = f * 100; i < (f + 1) * 100 && i < files_per_cd; i++)); do echo "$n $i" > "$d/KN/F$f/S$i.DAT"; done
    done
    if [ "$n" = 1 ]; then
      mkdir -p "$d/MININST"
      for f in Karnex.hdb Karnex.gam Karnex.exe KarnexT.dll Jrn.ttr; do echo "cd1 $f" > "$d/MININST/$f"; done
    fi
    xorriso -outdev "$work/here/CD$n.iso" -joliet on -volid "KARNEX_CD$n" -map "$d" / >/dev/null 2>&1
  done
  mkdir -p "$work/here/Karnex"
  for f in Karnex.hdb Karnex.gam Karnex.exe KarnexT.dll Jrn.ttr; do echo "installed $f" > "$work/here/Karnex/$f"; done
  for ((i = 0; i < 200; i++)); do echo "note $i" > "$work/here/note-$i.txt"; done
  mkdir -p "$work"/here/folder-{0..49}
  for ((i = 0; i < 50; i++)); do echo x > "$work/here/folder-$i/a.bin"; done
  for ((i = 0; i < 50; i++)); do head -c 70000 /dev/zero > "$work/here/blank-$i.img"; done
fi

# A port nothing listens on now.
port() {
  local p
  while :; do
    p=$(shuf -i 20000-60000 -n 1)
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Seconds from the start of zq-serve to its first HTTP answer. A port taken
# between the probe and the bind ends that run; it is started again.
start_to_answer() {
  local home p pid t0 t1 attempt
  for attempt in 1 2 3 4 5; do
    home=$(mktemp -d)
    p=$(port)
    t0=$(now_ns)
    (cd "$work/here" && exec env -u ZQ_DATA HOME="$home" ZQ_CONFIG="$home/settings.txt" \
        "$serve" "$@" --listen "127.0.0.1:$p" --no-open --saves "$home/saves" 2>"$home/log") &
    pid=$!
    until curl -s -o /dev/null "http://127.0.0.1:$p/langs"; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.002
    done
    t1=$(now_ns)
    if kill "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      grep -q "game data" "$home/log" || { cat "$home/log" >&2; exit 1; }
      rm -rf "$home"
      echo "($t1 - $t0) / 1000000000" | bc -l
      return
    fi
    wait "$pid" 2>/dev/null || true
    grep -q "Address already in use" "$home/log" || { cat "$home/log" >&2; exit 1; }
    rm -rf "$home"
  done
  echo "no free port" >&2
  exit 1
}

median() { sort -n | awk '{a[NR]=$1} END {printf "%.3f", (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

data_args=()
for n in 1 2 3 4 5 6 7; do data_args+=(--data "$work/here/CD$n.iso"); done

start_to_answer >/dev/null  # warm the page cache
scan=$(for ((r = 0; r < runs; r++)); do start_to_answer; done | median)
given=$(for ((r = 0; r < runs; r++)); do start_to_answer "${data_args[@]}"; done | median)
echo "start-up to first answer, median of $runs:"
printf "  found next to the program (scan, rank, mount): %s s\n" "$scan"
printf "  the same CD set with --data:                    %s s\n" "$given"
printf "  ratio scan / --data: %.2f\n" "$(echo "$scan / $given" | bc -l)"

if command -v strace >/dev/null; then
  home=$(mktemp -d)
  p=$(port)
  (cd "$work/here" && exec env -u ZQ_DATA HOME="$home" ZQ_CONFIG="$home/settings.txt" \
      strace -f -qq -e trace=openat -o "$home/trace" "$serve" --listen "127.0.0.1:$p" --no-open \
      --saves "$home/saves" 2>/dev/null) &
  pid=$!
  until curl -s -o /dev/null "http://127.0.0.1:$p/langs"; do sleep 0.01; done
  # Ending the traced server ends strace too.
  kill "$(pgrep -P "$pid")"; wait "$pid" 2>/dev/null || true
  echo "opens of each image file in a scanning start (image test + tree):"
  for n in 1 2 3 4 5 6 7; do
    printf "  CD%s.iso: %s\n" "$n" "$(grep -c "CD$n.iso\"" "$home/trace" || true)"
  done
  rm -rf "$home"
fi
