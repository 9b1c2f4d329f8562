#!/usr/bin/env bash
# /status.json, time per request: zq-serve started on the demo data set
# (scripts/make-demo-data.sh: an installed game, seven discs, movies, the PCM
# cache and subtitle packs), then the first answer and the mean of RUNS more,
# one request after another with curl, once every converted sound track is
# known to be fresh. The demo data set is made under /tmp (or $ZQ_BENCH_DIR)
# and kept for later runs.
# Usage: bench/status_json.sh [build-folder [zq-serve]]   (default: build, its zq-serve)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
serve=${2:-$build/bin/zq-serve}
runs=${RUNS:-200}
[ -x "$serve" ] || { echo "build first: cmake --build $build ($serve missing)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }
work=${ZQ_BENCH_DIR:-/tmp/zq-status-bench}
demo=$work/demo
[ -f "$demo/data-args" ] || bash "$here/scripts/make-demo-data.sh" "$demo" "$build/bin" >/dev/null

args=()
while IFS= read -r p; do args+=(--data "$p"); done < "$demo/data-args"
log=$(mktemp)
ZQ_CONFIG=$work/settings.txt "$serve" "${args[@]}" --cache "$demo/cache" --saves "$demo/saves" \
  --listen 127.0.0.1:0 --no-open 2>"$log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$log"' EXIT
url=
for _ in $(seq 600); do
  url=$(sed -n 's|.*open \(http://[^ ]*\)/$|\1|p' "$log")
  [ -n "$url" ] && break
  kill -0 $pid 2>/dev/null || { cat "$log" >&2; exit 2; }
  sleep 0.1
done
[ -n "$url" ] || { echo "zq-serve did not start" >&2; cat "$log" >&2; exit 2; }

first=$(curl -s -o /dev/null -w '%{time_total}' "$url/status.json")
# Wait until the background freshness check has answered for every entry.
for _ in $(seq 600); do
  curl -s "$url/status.json" | grep -q '"checking":0' && break
  sleep 0.1
done
# One curl for all of them, over one kept-alive connection, so that the
# figure is the server's answer and not curl's start.
urls=()
for _ in $(seq "$runs"); do urls+=("$url/status.json" -o /dev/null); done
mean=$(curl -s -w '%{time_total}\n' "${urls[@]}" | awk '{ s += $1 } END { printf "%.3f", s * 1000 / NR }')
floor=$(curl -s -w '%{time_total}\n' "${urls[@]//status.json/saves-mode}" | awk '{ s += $1 } END { printf "%.3f", s * 1000 / NR }')
printf 'first request %.1f ms; %d more: %s ms per request (mean of curl time_total; /saves-mode, a fixed text: %s ms)\n' \
  "$(echo "$first * 1000" | bc -l)" "$runs" "$mean" "$floor"
