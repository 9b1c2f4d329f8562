#!/usr/bin/env bash
# Runs a build's whole test suite the way CI does, and checks that the tests
# removed everything they made in the temporary folder.
#
#   bash scripts/ctest-clean.sh BUILD_DIR [JOBS]
#
# The load test (label "soak") runs on its own after the rest, so that the
# other tests' load does not eat into its time limits. The browser test must
# run here: ZQ_REQUIRE_BROWSER_TEST=1 turns its "not set up" skip into a
# failure. The tests run with TMPDIR set to a fresh folder; whatever is left
# in it afterwards was left by a test, and fails the run. A build folder
# configured without tests (-DZQ_TESTS=OFF) has none to run: ctest is told
# to call that a failure, not a pass.
set -euo pipefail
build=$1
jobs=${2:-$(bash "$(dirname "${BASH_SOURCE[0]}")/cores.sh")}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zq-ctest-XXXXXX")
status=0
TMPDIR=$tmp ZQ_REQUIRE_BROWSER_TEST=1 ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$jobs" -LE soak || status=1
TMPDIR=$tmp ZQ_REQUIRE_BROWSER_TEST=1 ctest --test-dir "$build" --no-tests=error --output-on-failure -L soak || status=1

left=$(cd "$tmp" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | sort)
if [ -n "$left" ]; then
  echo "the tests left these in the temporary folder ($tmp):" >&2
  echo "$left" >&2
  status=1
fi
rm -rf "$tmp"
exit "$status"
