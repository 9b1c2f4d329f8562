#!/usr/bin/env bash
# Builds the programs as a package build (no source-tree defaults), makes the
# .deb and the .tar.gz, checks the .deb with lintian, and tests the installed
# programs without the source tree or the build folder: installed into a
# temporary prefix, moved elsewhere as a whole and run from another folder
# with only the moved bin/ on PATH; then the unpacked .tar.gz the same way.
# As root (as in CI) it also installs the .deb, runs the same check against
# /usr/bin and removes the package again.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$repo/build-package
jobs=$(bash scripts/cores.sh)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SOURCE_TREE=OFF -DZQ_TESTS=OFF -DZQ_BENCH=OFF
cmake --build "$build" -j "$jobs"
rm -f "$build"/zq_*.deb "$build"/zq-*.tar.gz
# A system without Debian's package tools (macOS) makes and tests the .tar.gz
# alone.
deb=""
if command -v dpkg-deb >/dev/null && command -v lintian >/dev/null; then
  (cd "$build" && cpack -G "DEB;TGZ")
else
  echo "install test: skipped the .deb: no dpkg-deb or lintian on this system"
  (cd "$build" && cpack -G TGZ)
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
tgz=$(ls "$build"/zq-"$version"-*.tar.gz)

if [ -n "$(ls "$build"/zq_"$version"_*.deb 2>/dev/null)" ]; then
  deb=$(ls "$build"/zq_"$version"_*.deb)
  # lintian: errors fail the test, and so does any hardening tag (the
  # programs are built with Debian's hardening flags); other warnings and
  # notes are listed.
  lintian -I --tag-display-limit 0 "$deb" >"$build/lintian.txt" 2>&1 || true
  cat "$build/lintian.txt"
  if grep -q '^E: ' "$build/lintian.txt"; then
    echo "install test: lintian reports errors for $deb" >&2
    exit 1
  fi
  if grep -q 'hardening-' "$build/lintian.txt"; then
    echo "install test: lintian finds the programs of $deb not hardened" >&2
    exit 1
  fi
fi

tmp=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "install test: $*" >&2
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  exit 1
}

# A small game folder: an installed game with its database.
mkdir -p "$tmp/game/Movies" "$tmp/home" "$tmp/elsewhere"
printf 'database' >"$tmp/game/Karnex.hdb"
printf 'movie' >"$tmp/game/Movies/A1B2.MOV"

# Starts the zq-serve found on PATH (only bin) from another folder on a free
# port, waits for the line with its address, and sets port.
start_server() {
  local bin=$1 log=$2
  # The log exists before the server starts, so that looking into it never
  # fails while the server's shell has not opened it yet.
  : >"$log"
  (cd "$tmp/elsewhere" && exec env -i HOME="$tmp/home" PATH="$bin" zq-serve --data "$tmp/game" \
     --listen 127.0.0.1:0 --no-open --cache "$tmp/cache" --saves "$tmp/saves" 2>"$log") &
  server=$!
  port=""
  for _ in $(seq 1 3000); do
    port=$(sed -n 's|^zq-serve: open http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' "$log")
    [ -n "$port" ] && return 0
    kill -0 "$server" 2>/dev/null || { cat "$log" >&2; fail "zq-serve from $bin ended at start-up"; }
    sleep 0.01
  done
  cat "$log" >&2
  fail "zq-serve from $bin did not start listening"
}

stop_server() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}

# The checks of one installed tree: bin is its program folder, web the web
# folder the server must serve, docs its share folder.
check_installed() {
  local bin=$1 share=$2
  local run=(env -i HOME="$tmp/home" PATH="$bin")
  local out

  [ "$(cd "$tmp/elsewhere" && "${run[@]}" zq-prep --version)" = "zq-prep $version" ] || fail "$bin: zq-prep --version"
  [ "$(cd "$tmp/elsewhere" && "${run[@]}" zq-serve --version)" = "zq-serve $version" ] || fail "$bin: zq-serve --version"
  out=$(cd "$tmp/elsewhere" && "${run[@]}" zq-prep --help 2>&1) || fail "$bin: zq-prep --help"
  [[ $out == "usage: zq-prep "* ]] || fail "$bin: zq-prep --help printed: $out"
  out=$(cd "$tmp/elsewhere" && "${run[@]}" zq-serve --help 2>&1) || fail "$bin: zq-serve --help"
  [[ $out == "usage: zq-serve "* ]] || fail "$bin: zq-serve --help printed: $out"
  for f in man/man1/zq-serve.1.gz man/man1/zq-prep.1.gz doc/zq/copyright doc/zq/changelog.gz zq/www/index.html; do
    [ -f "$share/$f" ] || fail "$share/$f is missing"
  done

  start_server "$bin" "$tmp/serve.log"
  grep -qF "  web $(cd "$share/zq/www" && pwd -P)" "$tmp/serve.log" || { cat "$tmp/serve.log"; fail "$bin: not the installed web folder"; }
  curl -fsS "http://127.0.0.1:$port/" -o "$tmp/page.html" || fail "$bin: / did not answer"
  cmp -s "$tmp/page.html" "$repo/web/www/index.html" || fail "$bin: / is not the status page"
  curl -fsS "http://127.0.0.1:$port/status.json" -o "$tmp/status.json" || fail "$bin: /status.json did not answer"
  grep -qF "\"version\":\"$version\"" "$tmp/status.json" || fail "$bin: /status.json: $(head -c 300 "$tmp/status.json")"
  stop_server
  echo "install test: $bin serves the status page from $share/zq/www"
}

# Installed into a prefix, then moved: nothing may point at the old place.
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
mv "$tmp/prefix" "$tmp/moved"
check_installed "$tmp/moved/bin" "$tmp/moved/share"

# A web folder next to the program wins over the installed one.
mkdir -p "$tmp/moved/bin/web"
printf 'beside the program\n' >"$tmp/moved/bin/web/index.html"
start_server "$tmp/moved/bin" "$tmp/serve.log"
[ "$(curl -fsS "http://127.0.0.1:$port/")" = "beside the program" ] || fail "the web folder beside the program did not win"
stop_server

# The .tar.gz holds the same relocatable tree.
mkdir "$tmp/unpacked"
tar -xzf "$tgz" -C "$tmp/unpacked"
top=$(ls -d "$tmp/unpacked"/*/)
check_installed "${top%/}/bin" "${top%/}/share"

# The .deb, installed for real: only as root, and only when no package of
# that name is installed already.
if [ -z "$deb" ]; then
  echo "install test: skipped installing the .deb: none was made"
elif [ "$(id -u)" -ne 0 ]; then
  echo "install test: skipped installing the .deb: needs root (CI runs as root)"
elif dpkg-query -W -f='${Status}' zq 2>/dev/null | grep -q "install ok installed"; then
  echo "install test: skipped installing the .deb: a package zq is installed already"
else
  dpkg -i "$deb"
  status=0
  (check_installed /usr/bin /usr/share) || status=$?
  dpkg -r zq
  [ "$status" -eq 0 ] || fail "the installed .deb failed its check"
  [ ! -e /usr/bin/zq-serve ] || fail "/usr/bin/zq-serve is still there after removing the package"
fi
echo "install test: passed"
