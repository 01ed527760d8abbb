#!/bin/sh
# Installs what is missing, builds the release configuration and runs the demo on the built-in simulator.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
./build/release/app/lc1100 demo "$@"
