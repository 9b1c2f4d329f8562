#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a while, starting from its
# seeds in fuzz/corpus/<target>. New inputs go to fuzz/out/<target>; crash
# inputs land in fuzz/out/ as crash-*: copy them into the corpus folder, where
# the ordinary test suite replays them.
#   fuzz/run.sh [seconds per target, default 60] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DZQ_FUZZ=ON -DZQ_TESTS=OFF -DZQ_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build build-fuzz -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu)" --target "${targets[@]}"
status=0
for t in "${targets[@]}"; do
  mkdir -p "fuzz/out/$t" "fuzz/corpus/$t"
  echo "== $t (${secs}s)"
  (cd fuzz/out && "../../build-fuzz/bin/$t" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 \
      "$t" "../corpus/$t") || status=1
done
exit $status
