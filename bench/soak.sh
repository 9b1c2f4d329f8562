#!/usr/bin/env bash
# A longer soak of zq-serve than the test suite's: the same clients (whole
# files, ranges inside a plain and a raw disc image and inside a compressed
# installer entry, indexes, save uploads read back), every body checked.
# Prints requests, errors, mismatches, threads, descriptors and peak memory.
# Usage: bench/soak.sh [seconds] [connections] [build-folder]
#        (defaults: 300 s, 256 connections, build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
connections=${2:-256}
build=${3:-$here/build}
test=$build/bin/e2e_serve_soak_test
[ -x "$test" ] || { echo "build first: cmake --build $build --target e2e_serve_soak_test" >&2; exit 2; }
ZQ_SOAK_SECONDS=$seconds ZQ_SOAK_CONNECTIONS=$connections "$test" --gtest_brief=1 | grep -E '^soak:|Failure|FAILED|PASSED|save|data|Expected|actual'
