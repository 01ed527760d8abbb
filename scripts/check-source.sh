#!/bin/sh
# Checks the shape of the sources: every C++ file follows .clang-format, and no include runs up the layers.
#   host <- interfaces <- comms; host <- sim, tray; comms, interfaces, tray <- module drivers and facades <- lib <- app
# Library code may include its own folder and the folders below it; tests, fuzz targets, test support and
# benchmarks may also include the simulator, but nothing includes app/ except app/ itself.
set -eu
cd "$(dirname "$0")/.."

files=$(git ls-files --cached --others --exclude-standard '*.cpp' '*.h')
# shellcheck disable=SC2086
if ! clang-format --dry-run --Werror $files 2>/tmp/ri1100-format.$$; then
  grep -E '^[^ ].*: (warning|error):' /tmp/ri1100-format.$$ | sed 's/:[0-9]*:[0-9]*: .*//' | sort -u |
    sed 's/^/not formatted: /'
  rm -f /tmp/ri1100-format.$$
  echo "Run clang-format -i on the files above."
  exit 1
fi
rm -f /tmp/ri1100-format.$$

drivers="pump oven autosampler detectors"
allowed() {  # allowed() FOLDER: the folders its library code may include
  case "$1" in
  host) echo "host" ;;
  sim) echo "host sim" ;;
  comms) echo "host interfaces comms" ;;
  interfaces) echo "host interfaces" ;;
  tray) echo "host tray" ;;
  pump | oven | autosampler | detectors) echo "host comms interfaces tray $drivers" ;;
  lib) echo "host sim comms interfaces tray $drivers lib" ;;
  app) echo "host sim comms interfaces tray $drivers lib app" ;;
  *) echo "host sim comms interfaces tray $drivers lib" ;;
  esac
}

bad=0
for file in $files; do
  folder=${file%%/*}
  [ "$folder" = "$file" ] && continue
  case "$file" in
  tests/batch/* | bench/BatchBench.cpp) permitted="$(allowed other) sim tests app" ;;
  */tests/* | */fuzz/* | */testing/* | bench/* | tests/*) permitted="$(allowed other) sim tests" ;;
  *) permitted=$(allowed "$folder") ;;
  esac
  for included in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z]*\)\/.*/\1/p' "$file" | sort -u); do
    case " $permitted " in
    *" $included "*) ;;
    *)
      echo "layering: $file includes $included/ (allowed: $permitted)"
      bad=1
      ;;
    esac
  done
done
[ "$bad" -eq 0 ] || exit 1
echo "Sources are formatted and no include runs up the layers."
