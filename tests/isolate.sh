#!/bin/sh
# Runs one test process with its own data folder and registry root.
# The daemon fixes its data folder at process start, so it is set here.
dir=$(mktemp -d /tmp/qmt.XXXXXX) || exit 1
export PUBLIC="$dir"
export QMDAQ_REGISTRY_ROOT="$dir/registry"
export QMDAQ_TEST_DIR="$dir"
# Known leaks of libraries we do not build (see the file).
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$@"
rc=$?
rm -rf "$dir"
exit $rc
