#!/bin/sh
# Runs a Windows program of the build under Wine: the emulator of the cross build (CTest and the test
# discovery call it). usage: wine-run.sh WINEPREFIX PROGRAM [ARGUMENTS...]
# The prefix is made on first use (one process makes it, the others wait); no display, no Wine messages,
# and no .NET or Gecko installers. A busy Wine now and then fails to start a program at all: a run that ends
# in failure without a byte of output is tried again (twice at most); every other outcome is the program's.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine
export WINELOADER="$wine"
# wineboot returns once the prefix is set up; the mark says so to the processes that come after.
ready="$prefix/.ri1100-ready"
if [ ! -f "$ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 </dev/null || true
      touch "$ready"
    fi
  ) 9>"$prefix.lock"
fi
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
tries=0
while :; do
  status=0
  "$wine" "$@" >"$out" 2>"$err" || status=$?
  tries=$((tries + 1))
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$tries" -ge 3 ]; then
    break
  fi
  sleep 1
done
cat "$out"
cat "$err" >&2
exit "$status"
