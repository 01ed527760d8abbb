#!/bin/sh
# Runs every fuzz target for MINUTES minutes (default 10), FUZZ_JOBS of them at a time (default: half the
# processors), built with clang, libFuzzer and the sanitizers at -O1 in build/fuzz (FUZZ_BUILD to change).
# FUZZ_TARGETS="fuzz_a fuzz_b" runs only those.
#
# Each target starts from the corpus it kept in build/fuzz/corpus/<target>/ and from the seeds kept in the
# repository in fuzz/corpus/<target>/ (read only; what the run finds goes into the first). Its output is in
# build/fuzz/<target>.log; an input that crashes it, leaks or runs too long is kept as
# build/fuzz/artifacts/<target>-crash-* (or -leak-*, -timeout-*, -oom-*): replay one with
#   build/fuzz/<folder>/<target> -close_fd_mask=0 build/fuzz/artifacts/<file>
# Exits nonzero when any target failed, 130 when the runs were interrupted (Ctrl-C).
set -eu
cd "$(dirname "$0")/.."
minutes="${1:-10}"
case "$minutes" in
'' | *[!0-9]* | 0)
  echo "usage: scripts/fuzz.sh [MINUTES]" >&2
  exit 64
  ;;
esac
jobs="${FUZZ_JOBS:-$(($(nproc) / 2))}"
[ "$jobs" -ge 1 ] || jobs=1
build="${FUZZ_BUILD:-build/fuzz}"
# Allocation and release stacks five frames deep rather than 30: unwinding at every allocation costs a
# busy target a tenth of its time. A crash's own stack stays whole, and replaying an artifact (above)
# without this setting gives the full allocation stacks. An ASAN_OPTIONS of the caller's is kept as it is.
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=5}"

# Fuzzing at -O0 spends most of its time in unoptimised library code; -O1 keeps the asserts and the
# sanitizers' reports readable and runs several times faster.
cmake --preset fuzz -B "$build" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
cmake --build "$build" -j "$(nproc)"

mkdir -p "$build/artifacts"
targets=$(find "$build" -type f -perm -u+x -name 'fuzz_*' -not -path '*/CMakeFiles/*' -not -path "$build/corpus/*" \
  -not -path "$build/artifacts/*" | sort)
if [ -n "${FUZZ_TARGETS:-}" ]; then
  chosen=""
  for name in $FUZZ_TARGETS; do
    found=$(echo "$targets" | grep "/$name\$" || true)
    [ -n "$found" ] || {
      echo "no fuzz target named $name was built" >&2
      exit 64
    }
    chosen="$chosen$found
"
  done
  targets=$(printf '%s' "$chosen")
fi
[ -n "$targets" ] || {
  echo "no fuzz targets were built" >&2
  exit 1
}
count=$(echo "$targets" | wc -l)
[ "$jobs" -le "$count" ] || jobs=$count
echo "fuzzing $count targets for $minutes min each, $jobs at a time"
# Ctrl-C ends the runs (each keeps what its corpus found); the table then says which were interrupted, and
# the script exits with 130.
interrupted=0
trap 'interrupted=1' INT TERM
trap 'rm -f "$build/failed.txt"' EXIT

# One target: its own corpus, the repository's seeds, a log; "<target> failed" on stdout when it stopped.
export minutes build
# shellcheck disable=SC2016
echo "$targets" | xargs -P "$jobs" -I '{}' sh -c '
  target="$1"
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=""
  [ -d "fuzz/corpus/$name" ] && seeds="fuzz/corpus/$name"
  # shellcheck disable=SC2086
  "$target" -max_total_time=$((minutes * 60)) -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$corpus" $seeds >"$build/$name.log" 2>&1 || echo "$name failed"
' sh '{}' >"$build/failed.txt" || interrupted=1

failed=0
printf '%-34s %10s %8s  %s\n' target "exec/s" corpus result
for target in $targets; do
  name=$(basename "$target")
  log="$build/$name.log"
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  size=$(find "$build/corpus/$name" -type f | wc -l)
  result=ok
  if grep -q 'libFuzzer: run interrupted' "$log"; then
    result=interrupted
    interrupted=1
  elif grep -qx "$name failed" "$build/failed.txt"; then
    result="FAILED: $(find "$build/artifacts" -name "$name-*" | sort | tail -n 1) (see $log)"
    failed=1
  fi
  printf '%-34s %10s %8s  %s\n' "$name" "${speed:-?}" "$size" "$result"
done
[ "$interrupted" = 0 ] || exit 130
exit "$failed"
