#!/bin/sh
# Installs what is missing, builds with AddressSanitizer, UndefinedBehaviorSanitizer and warnings as
# errors, runs the whole test suite, cross-builds the Windows binaries and runs their suite under Wine
# (scripts/test-windows.sh), then gives every fuzz target a short run (clang, libFuzzer).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
RI1100_DEPENDENCIES_CHECKED=1
export RI1100_DEPENDENCIES_CHECKED
./scripts/check-source.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)"
ctest --preset ci
./scripts/test-windows.sh
# The fuzz build as scripts/fuzz.sh makes it (-O1); each target starts from its kept corpus and the
# repository's seeds (fuzz/corpus/<target>/).
cmake --preset fuzz -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
seconds="${FUZZ_SECONDS:-20}"
mkdir -p build/fuzz/artifacts
for target in $(find build/fuzz -type f -perm -u+x -name 'fuzz_*' -not -path '*/CMakeFiles/*' \
  -not -path 'build/fuzz/corpus/*' -not -path 'build/fuzz/artifacts/*' | sort); do
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=""
  [ -d "fuzz/corpus/$name" ] && seeds="fuzz/corpus/$name"
  echo "fuzzing $name for ${seconds}s"
  # shellcheck disable=SC2086
  "$target" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="build/fuzz/artifacts/$name-" \
    "$corpus" $seeds 2>"build/fuzz/$name.log" || { tail -n 40 "build/fuzz/$name.log"; exit 1; }
done
echo "All tests and fuzz runs passed."
