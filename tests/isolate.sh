#!/bin/sh
# Runs one test process with its own data folder and registry root.
# The daemon fixes its data folder at process start, so it is set here.
dir=$(mktemp -d /tmp/qmt.XXXXXX) || exit 1
export PUBLIC="$dir"
export QMDAQ_REGISTRY_ROOT="$dir/registry"
export QMDAQ_TEST_DIR="$dir"
"$@"
rc=$?
rm -rf "$dir"
exit $rc
