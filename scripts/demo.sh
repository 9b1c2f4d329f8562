#!/usr/bin/env bash
# Installs what the build and the demo need, builds in a folder of its own
# (build-demo, without tests or benchmarks, so that it never changes how
# build/ is configured), makes the demo data set (build-demo/demo: disc
# images, an installed game, an installer archive, movies, and the caches
# zq-prep makes) and runs zq-serve on it. Extra arguments go to zq-serve
# (e.g. --listen 127.0.0.1:9000 --no-open).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh demo
build=build-demo
bash scripts/configure.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_TESTS=OFF -DZQ_BENCH=OFF
cmake --build "$build" -j "$(bash scripts/cores.sh)"
bash scripts/make-demo-data.sh "$build/demo" "$build/bin"
args=()
while IFS= read -r p; do args+=(--data "$p"); done < "$build/demo/data-args"
# Remembered choices and default folders stay inside the demo folder.
export ZQ_CONFIG="$PWD/$build/demo/settings.txt"
exec "$build/bin/zq-serve" "${args[@]}" --cache "$build/demo/cache" --saves "$build/demo/saves" --open "$@"
