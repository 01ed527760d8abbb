#!/bin/sh
# Cross-builds ri1100.dll, lc1100.exe and the unit tests for Windows (the windows preset: mingw-w64) and runs
# the tests under Wine, in a Wine prefix of the build folder's own, with one wineserver kept for the whole
# build and suite and stopped at the end. Installs the Debian packages that are missing.
set -eu
cd "$(dirname "$0")/.."
packages="cmake ninja-build g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 googletest \
  libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev"
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
fi

build=build/windows
cmake --preset windows >/dev/null
WINEPREFIX="$(pwd)/$build/wineprefix"
export WINEPREFIX
mkdir -p "$WINEPREFIX"
# The test discovery of the build runs the tests too: the server stays up from here to the end.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT INT TERM
./cmake/wine-run.sh "$WINEPREFIX" cmd /c exit >/dev/null 2>&1 </dev/null || true
jobs="${JOBS:-6}"
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs" --timeout 120
