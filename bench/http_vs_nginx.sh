#!/usr/bin/env bash
# Serves the same files with zq-serve and with nginx on loopback and drives
# both with wrk, side by side, printing zq-serve's figures as a ratio of
# nginx's. Needs nginx-light and wrk (scripts/deps.sh test installs them)
# and a built tree (build/bin/zq-serve).
#   bench/http_vs_nginx.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
bin=${ZQ_SERVE:-build/bin/zq-serve}
[ -x "$bin" ] || { echo "build zq-serve first ($bin)"; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx"; exit 1; }

work=$(mktemp -d /tmp/zq-httpbench-XXXXXX)
# nginx's workers run as an unprivileged user: they must be able to read the files.
chmod 755 "$work"
pids=()
cleanup() {
  # bash before 4.4 (macOS has 3.2) calls an empty array unbound.
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

data=$work/data
mkdir -p "$data" "$work/nginx" "$work/home"
head -c 1024 /dev/urandom > "$data/small.bin"
# The server takes a folder as game data only when the game database is there.
echo hdb > "$data/Karnex.hdb"
chmod 755 "$data"
if [ ! -f /tmp/zq-bench-1g.bin ] || [ "$(wc -c < /tmp/zq-bench-1g.bin | tr -d ' ')" != 1073741824 ]; then
  head -c 1073741824 /dev/urandom > /tmp/zq-bench-1g.bin
fi
ln /tmp/zq-bench-1g.bin "$data/big.bin" 2>/dev/null || cp /tmp/zq-bench-1g.bin "$data/big.bin"

# A port nothing answers on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
np=$(free_port); zp=$(free_port)
while [ "$zp" = "$np" ]; do zp=$(free_port); done

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $(getconf _NPROCESSORS_ONLN);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$np;
    location /data/ { alias $data/; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
HOME=$work/home ZQ_SAVES=$work/saves "$bin" --no-open --listen "127.0.0.1:$zp" --data "$data" >/dev/null 2>"$work/zq.log" &
pids+=($!)
for port in "$np" "$zp"; do
  for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$port/data/small.bin" && break; sleep 0.1; done
done

cat > "$work/ranges.lua" <<'LUA'
-- One random 1 MiB range of the 1 GiB file per request.
math.randomseed(42)
request = function()
  local first = math.random(0, 1023) * 1048576
  return wrk.format("GET", nil, { Range = "bytes=" .. first .. "-" .. (first + 1048575) })
end
LUA

# wrk prints "Requests/sec:" and "Transfer/sec: 1.23GB"; both are turned into plain numbers.
run_wrk() {  # port path connections [script]
  local out
  local threads=$(( $3 < 4 ? $3 : 4 ))
  out=$(wrk -t"$threads" -c"$3" -d"${secs}s" ${4:+-s "$4"} "http://127.0.0.1:$1$2")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "port $1 answered errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  local rps bps
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  bps=$(awk '/^Transfer\/sec:/ {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[A-Za-z]/,"",v);
        m=1; if(u=="KB")m=1024; if(u=="MB")m=1048576; if(u=="GB")m=1073741824; printf "%.0f", v*m}' <<<"$out")
  echo "$rps $bps"
}

printf '%-34s %14s %14s %7s\n' "case" "nginx" "zq-serve" "ratio"
report() {  # name field(1=req/s,2=bytes/s) nginx zq target
  local n z
  n=$(cut -d' ' -f"$2" <<<"$3"); z=$(cut -d' ' -f"$2" <<<"$4")
  if [ "$2" = 2 ]; then
    awk -v a="$1" -v n="$n" -v z="$z" -v t="$5" 'BEGIN { printf "%-34s %9.1f MiB/s %9.1f MiB/s %7.2f  (target %s)\n", a, n/1048576, z/1048576, z/n, t }'
  else
    awk -v a="$1" -v n="$n" -v z="$z" -v t="$5" 'BEGIN { printf "%-34s %10.0f rq/s %9.0f rq/s %7.2f  (target %s)\n", a, n, z, z/n, t }'
  fi
}
n=$(run_wrk "$np" /data/small.bin 64); z=$(run_wrk "$zp" /data/small.bin 64)
report "1 KiB file, 64 keep-alive conns" 1 "$n" "$z" "0.7"
n=$(run_wrk "$np" /data/small.bin 1); z=$(run_wrk "$zp" /data/small.bin 1)
report "1 KiB file, 1 keep-alive conn" 1 "$n" "$z" "1.0"
n=$(run_wrk "$np" /data/big.bin 4); z=$(run_wrk "$zp" /data/big.bin 4)
report "1 GiB file whole, 4 conns" 2 "$n" "$z" "0.9"
n=$(run_wrk "$np" /data/big.bin 8 "$work/ranges.lua"); z=$(run_wrk "$zp" /data/big.bin 8 "$work/ranges.lua")
report "1 GiB file in 1 MiB ranges, 8 conns" 2 "$n" "$z" "0.9"
