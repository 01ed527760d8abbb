#!/bin/sh
# Installs the Debian 12 packages that building and testing lc1100 needs, and only those missing.
set -eu
packages="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
  libsqlite3-dev libtomlplusplus-dev zlib1g-dev libspdlog-dev libfmt-dev \
  libcli11-dev clang-format googletest libgtest-dev libgmock-dev libbenchmark-dev \
  nettle-dev libssl-dev libdeflate-dev python3-pymzml \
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
