#!/bin/sh
# Runs one test process with its own data folder and registry root.
# The daemon fixes its data folder at process start, so it is set here.
dir=$(mktemp -d /tmp/qmt.XXXXXX) || exit 1
export PUBLIC="$dir"
export QMDAQ_REGISTRY_ROOT="$dir/registry"
export QMDAQ_POLKIT_ACTIONS_DIR="$dir/polkit-actions"
export QMDAQ_TEST_DIR="$dir"
# The tests read the debug records of the logs (a daemon writes info and
# above unless asked).
export QMDAQ_DEBUG_LOG=1
# No session bus of the user's (notifications), and a private data home
# (launcher entries): a test that wants a bus runs its own.
unset DBUS_SESSION_BUS_ADDRESS
mkdir -m 0700 "$dir/run" "$dir/data"
export XDG_RUNTIME_DIR="$dir/run"
export XDG_DATA_HOME="$dir/data"
# Known leaks of libraries we do not build (see the file).
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$@"
rc=$?
rm -rf "$dir"
exit $rc
