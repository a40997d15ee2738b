#!/bin/sh
# Five programs start at once with no daemon running: each one's library
# starts the registered daemon, one daemon takes the data folder, and the
# others end without asking it to show its window (no show request reaches
# it) and without writing a log: only a start by a person asks for the
# window. (The display tests' Xvfb has no window manager, so a window shows
# there whether iconified or not: the request is what is checked.) The
# daemons browse mDNS: all of it runs in a private network namespace. Skips
# (77) where namespaces are not permitted.
#
# library_start_race_test.sh DAEMON PROBE LIBQMDAQ
set -u
DAEMON=$1 PROBE=$2 LIB=$3
dir=$QMDAQ_TEST_DIR
folder=$PUBLIC/qmdaqdaemon
fail() { echo "FAILED: $*"; exit 1; }

unshare -rn true 2>/dev/null || { echo "SKIPPED: network namespaces are not permitted here"; exit 77; }
key="$QMDAQ_REGISTRY_ROOT/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/QmDaqAssistant"
mkdir -p "$key" || exit 1
printf 'REG_SZ\n%s' "$(dirname "$DAEMON")" >"$key/InstallLocation" || exit 1

# The daemons of this test's data folder.
ours() {
  for pid in $(pgrep -x QmDaqAssistant); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$DAEMON" ] || continue
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "PUBLIC=$PUBLIC" && echo "$pid"
  done
}
cleanup() {
  for pid in $(ours); do kill -TERM "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# Each program loads the library, asks for the device list and ends.
unshare -rn sh -c '
  for i in 1 2 3 4 5; do "$0" "$1" devices >"$2/probe$i.out" 2>&1 & done
  wait' "$PROBE" "$LIB" "$dir"
for i in 1 2 3 4 5; do
  grep -q "^alive" "$dir/probe$i.out" && ! grep -q "^-" "$dir/probe$i.out" ||
    { cat "$dir/probe$i.out"; fail "program $i did not get the device list"; }
done

# The daemons that lost end at once; one stays.
for _ in $(seq 300); do
  [ "$(ours | wc -l)" -le 1 ] && break
  sleep 0.1
done
[ "$(ours | wc -l)" = 1 ] || fail "not one daemon runs for the data folder: $(ours | wc -l)"
logs=$(ls "$folder"/QmDaqDaemon_*.log 2>/dev/null | wc -l)
[ "$logs" = 1 ] || { ls -l "$folder"; fail "$logs log files: the daemons that lost wrote logs"; }
log=$(ls "$folder"/QmDaqDaemon_*.log)
grep -q "QmDaqAssistantShowWindow\|show the window" "$log" && { cat "$log"; fail "a start by the library asked for the window"; }
grep -q "another daemon holds" "$log" && { cat "$log"; fail "a daemon that lost logged"; }

echo "PASSED"
