#!/usr/bin/env bash
# Installs what building needs (with "test", also what the tests and
# benchmarks need) from Debian's packages.
set -euo pipefail
build_pkgs=(g++ cmake ninja-build libfmt-dev nlohmann-json3-dev zlib1g-dev)
test_pkgs=(googletest libgtest-dev libbenchmark-dev xorriso genisoimage ffmpeg curl
           clang-16 libclang-rt-16-dev nginx-light wrk libarchive-tools 7zip
           unicode-data)
pkgs=("${build_pkgs[@]}")
[ "${1:-}" = test ] && pkgs+=("${test_pkgs[@]}")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
