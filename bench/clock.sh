# Sourced by the bench scripts: a clock that works with GNU and BSD tools
# alike (the date of macOS has no %N).

# Nanoseconds since the epoch.
now_ns() {
  local t
  t=$(date +%s%N)
  case "$t" in
    *N) perl -MTime::HiRes=time -e 'printf "%.0f\n", time * 1e9' ;;
    *) echo "$t" ;;
  esac
}

# Best wall time of $runs runs of a command, in seconds; its output is
# dropped.
best() {
  local best_ns=0
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(now_ns)
    "$@" > /dev/null 2>&1
    t1=$(now_ns)
    local d=$((t1 - t0))
    if [ "$best_ns" -eq 0 ] || [ "$d" -lt "$best_ns" ]; then best_ns=$d; fi
  done
  awk -v ns="$best_ns" 'BEGIN { printf "%.4f", ns / 1e9 }'
}
