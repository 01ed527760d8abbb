#!/bin/sh
# Runs a VXI-11 client written outside this project against `lc1100 simulate --vxi11 127.0.0.1:0
# --portmapper`, both inside a network namespace of their own: port 111 is free there and binding it needs no
# privilege outside, and tests run side by side never meet.
#
#   in-namespace.sh LC1100 COMMAND [ARGUMENTS...]
#
# The exit status is the client's; 77 (the test is skipped) where no namespace can be made.
set -u
lc1100=$1
shift
PATH="$PATH:/usr/sbin:/sbin"
export PATH

if [ "${LC1100_IN_NAMESPACE:-}" != 1 ]; then
    for flags in -n -rn; do
        if unshare $flags true 2>/dev/null; then
            LC1100_IN_NAMESPACE=1 exec unshare $flags sh "$0" "$lc1100" "$@"
        fi
    done
    echo "skipped: no network namespace can be made here (unshare -n and unshare -rn both fail)"
    exit 77
fi

if ! ip link set lo up 2>/dev/null; then
    echo "skipped: the namespace's loopback interface cannot be brought up (is ip installed?)"
    exit 77
fi
home=$(mktemp -d)
out="$home/simulate.out"
LC1100_HOME="$home" "$lc1100" simulate --vxi11 127.0.0.1:0 --portmapper >"$out" 2>&1 &
server=$!
# The simulator prints its devices, then the portmapper's address, once it listens.
tries=0
while ! grep -q '^Portmapper at' "$out"; do
    if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 200 ]; then
        echo "lc1100 simulate did not start:"
        cat "$out"
        kill "$server" 2>/dev/null
        rm -rf "$home"
        exit 1
    fi
    tries=$((tries + 1))
    sleep 0.05
done

# The settings printed name the port really bound, not the 0 asked for.
if ! grep -q '^    Gateways\\hpib7 = vxi11://127\.0\.0\.1:[1-9][0-9]*$' "$out"; then
    echo "lc1100 simulate printed no gateway setting with its port:"
    cat "$out"
    kill "$server"
    rm -rf "$home"
    exit 1
fi

"$@"
status=$?
kill "$server"
wait "$server"
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    echo "lc1100 simulate said:"
    cat "$out"
fi
rm -rf "$home"
exit "$status"
