#!/bin/sh
# Runs a benchmark in its short mode for the "bench" tests: it passes when
# the program ends with status 0 and prints its figure (a line matching
# PATTERN); the figure itself is not judged.
#
#   run_short.sh PATTERN PROGRAM [ARGUMENT...]
pattern=$1
shift
out=$("$@" 2>&1)
rc=$?
printf '%s\n' "$out"
if [ "$rc" -ne 0 ]; then
    echo "run_short.sh: $1 ended with status $rc"
    exit 1
fi
if ! printf '%s\n' "$out" | grep -Eq -- "$pattern"; then
    echo "run_short.sh: $1 printed no line matching \"$pattern\""
    exit 1
fi
