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
# No daemon of the machine's: a library start through PATH finds none (the
# tests name their daemons in their own registry store).
path=
old_ifs=$IFS
IFS=:
for d in $PATH; do
  [ -e "$d/QmDaqAssistant" ] || path=${path:+$path:}$d
done
IFS=$old_ifs
export PATH="$path"
# Known leaks of libraries we do not build (see the file).
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$@"
rc=$?
# Nothing the test started outlives it: a process still running with this
# test's folder in its environment (a daemon the library started, a simulated
# device) is named and ended.
unset QMDAQ_TEST_DIR  # the look's own processes do not count
leftovers() {
  grep -lzxF "QMDAQ_TEST_DIR=$dir" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|' |
    grep -vx "$$"
}
pids=$(leftovers)
if [ -n "$pids" ]; then
  for pid in $pids; do
    echo "isolate.sh: the test left $(cat "/proc/$pid/comm" 2>/dev/null) (pid $pid) running: ended" >&2
    kill -TERM "$pid" 2>/dev/null
  done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ -z "$(leftovers)" ] && break
    sleep 0.5
  done
  for pid in $(leftovers); do kill -KILL "$pid" 2>/dev/null; done
fi
rm -rf "$dir"
exit $rc
