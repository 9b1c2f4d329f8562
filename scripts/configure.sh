#!/usr/bin/env bash
# Configures a build folder of this checkout with CMake and Ninja:
#
#   bash scripts/configure.sh BUILD_DIR [CMAKE_ARGS ...]
#
# A build folder that came along when the checkout was moved or copied still
# names the old place in its cache, and CMake then refuses it; that cache is
# dropped first, so the folder is configured afresh for where it is now.
# Written for bash 3.2, the one macOS ships.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: configure.sh BUILD_DIR [CMAKE_ARGS ...]}
shift
cache="$build/CMakeCache.txt"
if [ -f "$cache" ]; then
  was=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
  if [ -n "$was" ] && [ "$was" != "$(pwd -P)" ] && [ "$was" != "$(pwd)" ]; then
    echo "configure.sh: $build was configured for $was; configuring it afresh for $(pwd)" >&2
    rm -rf -- "$cache" "$build/CMakeFiles"
  fi
fi
exec cmake -S . -B "$build" -G Ninja "$@"
