#!/usr/bin/env bash
# Installs what building needs from Debian's packages, or on macOS from
# Homebrew; with "demo", also what the demo data set needs; with "test",
# also what the tests and benchmarks need (on Debian with the package tools
# of scripts/install-test.sh), and the browser test's playwright-core from
# npm. Written for bash 3.2, the one macOS ships.
set -euo pipefail

if [ "$(uname -s)" = Darwin ]; then
  command -v brew >/dev/null || { echo "deps.sh: macOS needs Homebrew (https://brew.sh) first" >&2; exit 1; }
  formulas="cmake ninja fmt nlohmann-json asio fast_float bzip2 xz"
  case "${1:-}" in
    demo) formulas="$formulas xorriso ffmpeg" ;;
    # cdrtools brings mkisofs, which the image tests run where genisoimage is missing.
    test) formulas="$formulas googletest google-benchmark ffmpeg xorriso cdrtools sevenzip nginx wrk node dmg2img" ;;
  esac
  missing=""
  for f in $formulas; do
    brew list --formula "$f" >/dev/null 2>&1 || missing="$missing $f"
  done
  # Word splitting of the list is wanted here.
  # shellcheck disable=SC2086
  [ -z "$missing" ] || brew install $missing
  if [ "${1:-}" = test ]; then
    # The browser test drives a Chromium where Homebrew offers one for this
    # machine; ZQ_CHROMIUM tells the test where another one is.
    if [ ! -d /Applications/Chromium.app ] && ! brew install --cask chromium; then
      echo "deps.sh: no Chromium for this Mac: the browser test needs one (ZQ_CHROMIUM names its program)" >&2
    fi
    npm ci --prefix "$(dirname "$0")/../tests/browser" --no-audit --no-fund --loglevel=error
  fi
  exit 0
fi

build_pkgs=(g++ cmake ninja-build libfmt-dev nlohmann-json3-dev zlib1g-dev libbz2-dev liblzma-dev libfast-float-dev libasio-dev)
test_pkgs=(googletest libgtest-dev libbenchmark-dev xorriso genisoimage ffmpeg curl
           clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev nginx-light wrk libarchive-tools 7zip
           unicode-data chromium
           lintian dpkg-dev file dmg2img strace util-linux)
demo_pkgs=(xorriso ffmpeg)
pkgs=("${build_pkgs[@]}")
[ "${1:-}" = demo ] && pkgs+=("${demo_pkgs[@]}")
[ "${1:-}" = test ] && pkgs+=("${test_pkgs[@]}")
# Node.js and npm for the browser test, from Debian unless already there.
if [ "${1:-}" = test ]; then
  command -v node >/dev/null || pkgs+=(nodejs)
  command -v npm >/dev/null || pkgs+=(npm)
fi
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

if [ "${1:-}" = test ]; then
  # The browser test's driver, exactly as locked, into tests/browser/node_modules.
  npm ci --prefix "$(dirname "$0")/../tests/browser" --no-audit --no-fund --loglevel=error
fi
