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
