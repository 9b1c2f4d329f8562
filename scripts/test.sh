#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test:
# once in an ordinary build, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer (set ZQ_SKIP_SANITIZE=1 to skip that run), and
# a third time in the macOS-like build of scripts/test-portable.sh (clang,
# libc++, the plain POSIX forms; set ZQ_SKIP_PORTABLE=1 to skip it), with a
# test of the installed programs after the first; last, on an x86-64 Debian
# machine, the arm64 build of scripts/test-arm64.sh, its tests run through
# qemu-user, where at least four processors can be used (set ZQ_SKIP_ARM64=1
# to skip it, ZQ_ARM64=1 to run it on fewer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=$(bash scripts/cores.sh)

# Every option the runs below rely on is set here: a build folder that an
# earlier command configured otherwise (scripts/demo.sh builds without tests
# in a folder of its own, but a hand-made one may not) would run no tests.
bash scripts/configure.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_TESTS=ON -DZQ_BENCH=ON
cmake --build build -j "$jobs"
bash scripts/ctest-clean.sh build "$jobs"

# The installed programs without this checkout: the .deb and .tar.gz, lintian,
# a moved install prefix and, as root, the installed .deb (set
# ZQ_SKIP_INSTALL=1 to skip).
if [ "${ZQ_SKIP_INSTALL:-0}" != 1 ]; then
  bash scripts/install-test.sh
fi

if [ "${ZQ_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/configure.sh build-sanitize -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=ON -DZQ_TESTS=ON -DZQ_BENCH=OFF
  cmake --build build-sanitize -j "$jobs"
  # macOS's AddressSanitizer has no leak checker.
  leaks=1
  [ "$(uname -s)" = Darwin ] && leaks=0
  ASAN_OPTIONS=detect_leaks=$leaks UBSAN_OPTIONS=print_stacktrace=1 \
    bash scripts/ctest-clean.sh build-sanitize "$jobs"
fi

# On a Mac the ordinary build already is the macOS build.
if [ "${ZQ_SKIP_PORTABLE:-0}" != 1 ] && [ "$(uname -s)" != Darwin ]; then
  bash scripts/test-portable.sh
fi

# Every Mac since 2020 runs arm64: the cross build and its tests under
# emulation. On two processors that stage alone takes about 20 minutes and
# the whole run past an hour, so with fewer than four it is left out, with a
# line that says so (ZQ_ARM64=1 runs it anyway).
if [ "${ZQ_SKIP_ARM64:-0}" != 1 ] && [ "$(uname -s)" != Darwin ]; then
  if [ "$jobs" -ge 4 ] || [ "${ZQ_ARM64:-0}" = 1 ]; then
    bash scripts/test-arm64.sh
  else
    echo "test.sh: the arm64 stage is left out on $jobs processors (it needs 4 to stay within the hour); ZQ_ARM64=1 runs it"
  fi
fi
