#!/bin/sh
# Runs benchmarks on Linux (the release build) and under Wine (the Windows cross build), one after the other,
# so that their figures can be set side by side. usage: scripts/bench-windows.sh [BENCHMARK...] [-- ARGUMENTS]
# BENCHMARK defaults to bench_comms and bench_tray; ARGUMENTS go to every run (e.g. --benchmark_filter=Tcp).
#
# Debian has no Google Benchmark for mingw-w64: its source package, of the version of the installed
# libbenchmark-dev, is fetched with apt-get source (through an apt configuration of this script's own with
# the deb-src entry, so that the system's stays as it is) and built with the project's mingw toolchain,
# all of it in the build folder (RI1100_BENCH_BUILD, default build/windows-bench), never in the sources.
set -eu
cd "$(dirname "$0")/.."
fail() {
  echo "bench-windows.sh: $*" >&2
  exit 1
}
benchmarks=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  benchmarks="$benchmarks $1"
  shift
done
[ $# -gt 0 ] && shift
[ -n "$benchmarks" ] || benchmarks="bench_comms bench_tray"

./scripts/install-deps.sh >/dev/null
command -v dpkg-source >/dev/null 2>&1 || fail "dpkg-source is missing (Debian package dpkg-dev)"
for tool in x86_64-w64-mingw32-g++-posix wine wineserver; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (Debian packages g++-mingw-w64-x86-64-posix, wine, wine64)"
done
top="$(pwd)"
build="$top/${RI1100_BENCH_BUILD:-build/windows-bench}"
jobs="${JOBS:-$(nproc)}"
mkdir -p "$build"

# Google Benchmark's source, as Debian ships it, built for Windows once.
version=$(dpkg-query -W -f='${Version}' libbenchmark-dev)
upstream=${version%-*}
prefix="$build/benchmark-$version"
if [ ! -f "$prefix/lib/cmake/benchmark/benchmarkConfig.cmake" ]; then
  apt="$build/apt"
  mkdir -p "$apt/lists/partial"
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename main" \
    >"$apt/sources.list"
  private_apt() {
    apt-get -qq -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
      -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root "$@"
  }
  [ -f "$apt/.updated" ] || { private_apt update && touch "$apt/.updated"; }
  rm -rf "$build/source" && mkdir -p "$build/source"
  (cd "$build/source" && private_apt source "benchmark=$version" >/dev/null) ||
    fail "cannot fetch the source of benchmark $version"
  cmake -S "$build/source/benchmark-$upstream" -B "$build/benchmark-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DGIT_VERSION="$upstream" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_INSTALL=ON -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$build/benchmark-build" -j "$jobs" >/dev/null
  cmake --install "$build/benchmark-build" >/dev/null
fi

# The tray benchmark makes its data directories with mkdtemp, which the Windows C runtime does not have: the
# Windows build of the benchmarks gets one, from a header of the build folder that every file includes.
mkdir -p "$build/compat"
cat >"$build/compat/mkdtemp.h" <<'HEADER'
#pragma once
#if defined(_WIN32) && defined(__cplusplus)
#include <direct.h>
#include <io.h>
#include <string.h>
inline char* mkdtemp(char* pattern) {
    if (_mktemp_s(pattern, strlen(pattern) + 1) != 0 || _mkdir(pattern) != 0) return nullptr;
    return pattern;
}
#endif
HEADER

# The same benchmarks for both: the release build (RelWithDebInfo, g++) and the Windows preset (Release).
cmake --preset release -B "$build/linux" -DRI1100_BENCH=ON >/dev/null
cmake --preset windows -B "$build/windows" -DRI1100_BENCH=ON -DBUILD_TESTING=OFF \
  -Dbenchmark_DIR="$prefix/lib/cmake/benchmark" -DCMAKE_CXX_FLAGS="-include $build/compat/mkdtemp.h" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build/linux" -j "$jobs" --target $benchmarks
# shellcheck disable=SC2086
cmake --build "$build/windows" -j "$jobs" --target $benchmarks

WINEPREFIX="$build/windows/wineprefix"
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || fail "wineserver does not start for $WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 </dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
./cmake/wine-run.sh "$WINEPREFIX" cmd /c exit >/dev/null 2>&1 </dev/null || fail "Wine cannot run a Windows program"

for name in $benchmarks; do
  echo "== $name on Linux (release build)"
  "$build/linux/bench/$name" "$@"
  echo "== $name on Windows under Wine"
  ./cmake/wine-run.sh "$WINEPREFIX" "$build/windows/bench/$name.exe" "$@"
done
