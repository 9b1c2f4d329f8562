#!/usr/bin/env bash
# The macOS-like build, run on Linux: clang with libc++ (the C++ library
# macOS ships), the platform layer's plain POSIX forms (ZQ_PORTABLE: no
# sendfile, no openat2, no /proc), the PPMd decoder's plain symbol search
# (the one an arm64 Mac runs), {fmt} as headers only, GoogleTest built
# from its sources against libc++, and TMPDIR reached through a symbolic
# link, as macOS's temporary folder is. Builds in build-portable/ and runs
# the whole ctest. Needs what `scripts/deps.sh test` installs.
# ZQ_JOBS sets the parallel jobs (default: every processor). Written for
# bash 3.2, the one macOS ships.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="$root/${ZQ_PORTABLE_BUILD:-build-portable}"
jobs=${ZQ_JOBS:-$(bash scripts/cores.sh)}

cxx=${ZQ_PORTABLE_CXX:-}
if [ -z "$cxx" ]; then
  for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if command -v "$c" >/dev/null; then cxx=$(command -v "$c"); break; fi
  done
fi
[ -n "$cxx" ] || { echo "test-portable.sh: no clang++ found (scripts/deps.sh test installs clang-16)" >&2; exit 1; }
flags="-stdlib=libc++"

# GoogleTest from Debian's sources (package googletest), once per build folder.
gtest_src=${ZQ_GTEST_SOURCE:-/usr/src/googletest}
gtest="$out/deps/gtest"
if [ ! -d "$gtest/include/gtest" ]; then
  cmake -S "$gtest_src" -B "$out/deps/gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$gtest" \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$out/deps/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$out/deps/gtest-build" >/dev/null
fi

# Google Benchmark as Debian ships it is built against libstdc++: the
# benchmarks that need it are left out here, the other bench programs build.
bash scripts/configure.sh "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_TESTS=ON \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DZQ_PORTABLE=ON -DZQ_FMT_HEADER_ONLY=ON -DZQ_PPMD_PLAIN=ON \
  -DCMAKE_PREFIX_PATH="$gtest" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build "$out" -j "$jobs"

# The temporary folder through a link; ctest-clean.sh checks that the tests
# leave nothing in it.
real_tmp=$(mktemp -d "${TMPDIR:-/tmp}/zq-portable-tmp.XXXXXX")
trap 'rm -rf "$real_tmp" "$real_tmp.link"' EXIT
ln -s "$real_tmp" "$real_tmp.link"
TMPDIR="$real_tmp.link" bash scripts/ctest-clean.sh "$out" "$jobs"
