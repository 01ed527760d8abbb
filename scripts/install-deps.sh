#!/bin/sh
# Installs the Debian 12 packages that building and testing lc1100 needs, and only those missing: the Linux
# build, the Windows cross build (mingw-w64, its zlib) and Wine to run the Windows tests, and what the tests
# of the instrument transports use (pyvisa-py, liblxi).
set -eu
packages="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
  libsqlite3-dev libtomlplusplus-dev zlib1g-dev libspdlog-dev libfmt-dev \
  libcli11-dev clang-format googletest libgtest-dev libgmock-dev libbenchmark-dev \
  nettle-dev libssl-dev libdeflate-dev python3-pymzml \
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 \
  python3-pyvisa-py liblxi-dev libtirpc-dev \
  chromium"
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -z "$missing" ]; then
  echo "All build dependencies are installed."
  exit 0
fi
echo "Installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
