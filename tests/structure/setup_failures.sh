#!/bin/sh
# Runs each test program named, from an empty directory that ZW_SOURCE_DIR
# and ZW_BINARY_DIR name too (as someone running it by hand from the wrong
# place would), so that none of its data is found. Each must end with a
# status of its own and its failure messages, never die of a signal or a
# sanitizer's report: a fixture whose set-up failed must stop its test.
# Run under `unshare -n`: the programs bind fixed ports and names.
set -u
ip link set lo up
empty=$(mktemp -d /tmp/zw_setup_failures_XXXXXX)
trap 'rm -rf "$empty"' EXIT
failures=0
for program in "$@"; do
    name=$(basename "$program")
    work="$empty/$name"
    mkdir "$work"
    (cd "$work" && ZW_SOURCE_DIR="$work" ZW_BINARY_DIR="$work" env -u ZW_NIF_GOLDEN "$program" >"$empty/$name.out" 2>&1)
    rc=$?
    if [ "$rc" -gt 1 ] || grep -q "Sanitizer\|runtime error:" "$empty/$name.out"; then
        echo "FAIL $name ended with status $rc:"
        tail -n 15 "$empty/$name.out"
        failures=$((failures + 1))
    else
        echo "ok   $name ended with status $rc"
    fi
    rm -rf "$work"
done
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
