#!/bin/sh
# The installed library starts the installed daemon: with no daemon holding
# this data folder, the sample program's first call starts the QmDaqAssistant
# that the install recorded as "InstallLocation" in the registry store, also
# while a daemon of the same user serves another data folder. The daemons
# browse mDNS, so they run in private network namespaces (nothing leaves
# them). Skips (77) where namespaces are not permitted.
#
# launch_test.sh CMAKE BUILD_DIR SAMPLE_SOURCE [EXTRA_CFLAGS]
set -u
CMAKE=$1 BUILD=$2 SAMPLE=$3 EXTRA=${4:-}
dir=$QMDAQ_TEST_DIR
prefix=$dir/prefix
fail() { echo "FAILED: $*"; exit 1; }

unshare -rn true 2>/dev/null || { echo "SKIPPED: network namespaces are not permitted here"; exit 77; }

"$CMAKE" --install "$BUILD" --prefix "$prefix" >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; fail "cmake --install"; }
libdir=$(dirname "$(find "$prefix" -name libqmdaq.so)")
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cd "$dir" || exit 1
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Werror "$SAMPLE" -o demo $(pkg-config --cflags --libs qmdaq) $EXTRA || fail "the sample program does not build"

# The daemons this test started: found by their program's path.
ours() {
  for pid in $(pgrep -x QmDaqAssistant); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$prefix/bin/QmDaqAssistant" ] && echo "$pid"
  done
}
cleanup() {
  for pid in $(ours); do kill -TERM "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# A daemon of another data folder runs: it is not this folder's daemon.
mkdir -p "$dir/other"
PUBLIC="$dir/other" unshare -rn "$prefix/bin/QmDaqAssistant" --headless >other.out 2>&1 &
other=$!
for _ in $(seq 300); do
  grep -q "running" other.out && break
  sleep 0.1
done
grep -q "running" other.out || { cat other.out; fail "the daemon of the other data folder did not start"; }

LD_LIBRARY_PATH="$libdir" unshare -rn ./demo >demo.out 2>&1
status=$?
cat demo.out
[ $status -ne 0 ] || fail "the sample program succeeded without a device"
grep -q "no device online" demo.out || fail "the sample program did not reach the daemon"
[ -n "$(ours | grep -vx "$other")" ] || fail "the installed daemon is not running for this data folder"
kill -0 "$other" 2>/dev/null || fail "the other data folder's daemon ended"
[ -e "$dir/qmdaqdaemon/QmDaqDaemonIdentifier.lock" ] || fail "the daemon did not take its data folder $dir/qmdaqdaemon"
cleanup
for _ in $(seq 100); do
  [ -z "$(ours)" ] && break
  sleep 0.1
done
[ -z "$(ours)" ] || fail "the daemon did not stop on SIGTERM"
echo "PASSED"
