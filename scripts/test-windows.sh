#!/bin/sh
# Cross-builds ri1100.dll, lc1100.exe and the unit tests for Windows (the windows preset: mingw-w64) and runs
# the tests under Wine, headless, in a fresh Wine prefix of the build folder's own, with one wineserver kept
# for the whole build and suite (the build's test discovery runs the tests too) and stopped at the end.
# Installs the Debian packages that are missing; fails, saying what is missing, when Wine or the cross
# compiler cannot be had. RI1100_WINDOWS_BUILD names another build folder (default build/windows), JOBS the
# number of jobs of the build and the suite (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."
fail() {
  echo "test-windows.sh: $*" >&2
  exit 1
}
# scripts/test.sh has installed what is missing already.
[ -n "${RI1100_DEPENDENCIES_CHECKED:-}" ] || ./scripts/install-deps.sh
for tool in x86_64-w64-mingw32-g++-posix wine wineserver; do
  command -v "$tool" >/dev/null 2>&1 ||
    fail "$tool is missing (Debian packages g++-mingw-w64-x86-64-posix, wine, wine64): the Windows tests cannot run"
done

build="${RI1100_WINDOWS_BUILD:-build/windows}"
jobs="${JOBS:-$(nproc)}"
cmake --preset windows -B "$build" >/dev/null

# Headless: no display, no Wine messages, no .NET or Gecko installers (cmake/wine-run.sh, which CTest runs
# the tests through, says the same for every Windows program of the build).
WINEPREFIX="$(pwd)/$build/wineprefix"
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY
# A run starts from a new prefix (the settings store of the Windows build is the prefix's registry).
wineserver -k >/dev/null 2>&1 </dev/null || true
rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || fail "wineserver does not start for $WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 </dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
./cmake/wine-run.sh "$WINEPREFIX" cmd /c exit >/dev/null 2>&1 </dev/null ||
  fail "Wine cannot run a Windows program in $WINEPREFIX (try: WINEPREFIX=$WINEPREFIX wine cmd /c exit)"

cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 120
