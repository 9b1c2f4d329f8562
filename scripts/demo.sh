#!/usr/bin/env bash
# Installs what the build needs, builds, makes the demo data set and runs
# zq-serve on it. Extra arguments go to zq-serve (e.g. --listen 127.0.0.1:9000).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_TESTS=OFF -DZQ_BENCH=OFF
cmake --build build -j "$(nproc)" --target zq-serve
bash scripts/make-demo-data.sh build/demo/InstalledGame
export ZQ_SAVES="${ZQ_SAVES:-$PWD/build/demo/saves}"
exec build/bin/zq-serve --data build/demo/InstalledGame --open "$@"
