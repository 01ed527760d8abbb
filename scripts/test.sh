#!/bin/sh
# Installs what is missing, builds with AddressSanitizer, UndefinedBehaviorSanitizer and warnings as
# errors, runs the whole test suite, then gives every fuzz target a short run (clang, libFuzzer).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/check-source.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)"
ctest --preset ci
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
seconds="${FUZZ_SECONDS:-20}"
for target in $(find build/fuzz -type f -perm -u+x -name 'fuzz_*' -not -path '*/CMakeFiles/*' | sort); do
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 "$corpus" 2>"build/fuzz/$name.log" \
    || { tail -n 40 "build/fuzz/$name.log"; exit 1; }
done
echo "All tests and fuzz runs passed."
