#!/usr/bin/env bash
# make-demo-data.sh deletes only a folder it made itself (marked by the file
# .zq-demo-data) and refuses any other. Usage: make_demo_data_test.sh BIN_DIR
set -uo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/make-demo-data.sh
bin=${1:?usage: make_demo_data_test.sh BIN_DIR}
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
expect() {  # WHAT STATUS COMMAND...: the command must end with STATUS
  local what=$1 want=$2; shift 2
  "$@" >"$t/log" 2>&1; local got=$?
  if [ "$got" = "$want" ]; then echo "ok   $what"; else echo "FAIL $what (status $got, want $want)"; cat "$t/log"; failures=$((failures + 1)); fi
}
kept() {  # WHAT FILE: the file must still be there
  if [ -f "$2" ]; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

mkdir -p "$t/foreign" && echo keep > "$t/foreign/precious.txt"
expect "a folder with files and no marker is refused" 2 bash "$script" "$t/foreign" "$bin"
kept "its files stay" "$t/foreign/precious.txt"

ln -s "$t/foreign" "$t/link"
expect "a link to a folder is refused" 2 bash "$script" "$t/link" "$bin"
kept "the folder behind the link stays" "$t/foreign/precious.txt"

echo x > "$t/file"
expect "a file is refused" 2 bash "$script" "$t/file" "$bin"
kept "the file stays" "$t/file"

mkdir -p "$t/forged" && echo "something else" > "$t/forged/.zq-demo-data" && echo keep > "$t/forged/precious.txt"
expect "a marker with other content is refused" 2 bash "$script" "$t/forged" "$bin"
kept "the folder with that marker stays" "$t/forged/precious.txt"

mkdir -p "$t/linked-marker" && ln -s "$t/forged/.zq-demo-data" "$t/linked-marker/.zq-demo-data"
echo keep > "$t/linked-marker/precious.txt"
expect "a marker that is a link is refused" 2 bash "$script" "$t/linked-marker" "$bin"
kept "the folder with a linked marker stays" "$t/linked-marker/precious.txt"

expect "a new folder is made" 0 bash "$script" "$t/demo" "$bin"
echo stale > "$t/demo/stale.txt"
expect "a folder the script made is made anew" 0 bash "$script" "$t/demo" "$bin"
if [ ! -e "$t/demo/stale.txt" ] && [ -f "$t/demo/data-args" ]; then echo "ok   its old content is gone, the new is there"
else echo "FAIL the remade folder"; failures=$((failures + 1)); fi

mkdir -p "$t/empty"
expect "an empty folder is used" 0 bash "$script" "$t/empty" "$bin"
exit $((failures > 0))
