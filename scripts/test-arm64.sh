#!/usr/bin/env bash
# The 64-bit ARM build (the CPU of every Mac since 2020), made and tested on
# an x86-64 Debian machine: GCC's cross compiler with Debian's arm64
# libraries, and every test run through qemu-user, the programs the tests
# start included (cmake/aarch64-linux-gnu.cmake, cmake/test_programs.cmake).
# Installs what it needs (the arm64 architecture for dpkg, the cross
# compiler, qemu-user, the arm64 libraries), builds in build-arm64/, runs the
# whole ctest as scripts/ctest-clean.sh does, then makes the packages and
# checks that they name the target's architecture.
#
# Tests that need a facility user-mode emulation lacks (posix_spawn that
# reports a program that cannot start, openat2) find that out by trying it
# and skip with the reason. ZQ_JOBS sets the parallel jobs (default: every
# processor). scripts/test.sh runs this after its other builds
# (ZQ_SKIP_ARM64=1 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="$root/build-arm64"
jobs=${ZQ_JOBS:-$(bash scripts/cores.sh)}

if [ "$(uname -s)" != Linux ] || ! command -v dpkg >/dev/null || ! command -v apt-get >/dev/null; then
  echo "test-arm64.sh: skipped: needs a Debian system (dpkg, apt-get) to cross-build"
  exit 0
fi
host_arch=$(dpkg --print-architecture)
if [ "$host_arch" = arm64 ]; then
  echo "test-arm64.sh: skipped: this machine is arm64, its ordinary build is the arm64 build"
  exit 0
fi

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
pkgs=(g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64
      libfmt-dev:arm64 zlib1g-dev:arm64 libbz2-dev:arm64 liblzma-dev:arm64
      libgtest-dev:arm64 libbenchmark-dev:arm64)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  dpkg --print-foreign-architectures | grep -qx arm64 || $sudo_cmd dpkg --add-architecture arm64
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi

bash scripts/configure.sh "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_TESTS=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
cmake --build "$out" -j "$jobs"
# The programs really are the target's.
file -L "$out/bin/zq-serve" | grep -q 'ARM aarch64' || { echo "test-arm64.sh: $out/bin/zq-serve is not an arm64 program" >&2; exit 1; }

bash scripts/ctest-clean.sh "$out" "$jobs"

# The packages of the cross build name the target, not the build machine.
rm -f "$out"/zq_*.deb "$out"/zq-*.tar.gz
(cd "$out" && cpack -G "DEB;TGZ" >/dev/null)
deb=$(ls "$out"/zq_*_arm64.deb)
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || { echo "test-arm64.sh: $deb is not labelled arm64" >&2; exit 1; }
tgz=$(ls "$out"/zq-*-Linux-aarch64.tar.gz)
tar -xOzf "$tgz" --wildcards '*/bin/zq-prep' | file - | grep -q 'ARM aarch64' ||
  { echo "test-arm64.sh: $tgz does not hold an arm64 zq-prep" >&2; exit 1; }
echo "test-arm64.sh: passed ($(basename "$deb"), $(basename "$tgz"))"
