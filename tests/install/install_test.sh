#!/bin/sh
# Installs the build into a private prefix and checks the layout: the header,
# libqmdaq.so with its SONAME, the pkg-config file, the daemon program and the
# registry store's "InstallLocation". Then builds the sample program from the
# installed header with `pkg-config --cflags --libs qmdaq` only and runs it
# against the installed daemon: first with no device online (a message and a
# non-zero status), then with a simulated device, through the library.
#
# install_test.sh CMAKE BUILD_DIR SAMPLE_SOURCE SIMDEV QM_REQUEST [EXTRA_CFLAGS]
# (EXTRA_CFLAGS: the sanitizer flags the library was built with.)
set -u
CMAKE=$1 BUILD=$2 SAMPLE=$3 SIMDEV=$4 REQUEST=$5 EXTRA=${6:-}
dir=$QMDAQ_TEST_DIR
prefix=$dir/prefix
fail() { echo "FAILED: $*"; exit 1; }

"$CMAKE" --install "$BUILD" --prefix "$prefix" >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; fail "cmake --install"; }

[ -f "$prefix/include/qmdaq.h" ] || fail "no include/qmdaq.h"
[ -x "$prefix/bin/QmDaqAssistant" ] || fail "no bin/QmDaqAssistant"
lib=$(find "$prefix" -name libqmdaq.so)
[ -n "$lib" ] || fail "no libqmdaq.so"
libdir=$(dirname "$lib")
[ -L "$lib" ] || fail "libqmdaq.so is not the development link"
[ -L "$libdir/libqmdaq.so.1" ] || fail "no libqmdaq.so.1"
soname=$(objdump -p "$libdir/libqmdaq.so.1" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libqmdaq.so.1" ] || fail "SONAME is \"$soname\""
[ -f "$libdir/pkgconfig/qmdaq.pc" ] || fail "no $libdir/pkgconfig/qmdaq.pc"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs qmdaq | sed "s/ *$//") || fail "pkg-config"
[ "$flags" = "-I$prefix/include -L$libdir -lqmdaq" ] || fail "pkg-config gave \"$flags\""

key="$QMDAQ_REGISTRY_ROOT/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/QmDaqAssistant"
expected=$(printf 'REG_SZ\n%s' "$prefix/bin")
[ "$(cat "$key/InstallLocation")" = "$expected" ] || fail "InstallLocation holds \"$(cat "$key/InstallLocation")\""

# The sample program, from the installed header and pkg-config alone.
cd "$dir" || exit 1
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror "$SAMPLE" -o demo $flags $EXTRA || fail "the sample program does not build"
export LD_LIBRARY_PATH="$libdir"

SIMDEV_PID= DAEMON_PID=
cleanup() {
  for pid in $DAEMON_PID $SIMDEV_PID; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}
trap cleanup EXIT

# The installed daemon, headless and without the mDNS browse.
"$prefix/bin/QmDaqAssistant" --headless --no-mdns >daemon.out 2>&1 &
DAEMON_PID=$!
for _ in $(seq 300); do
  grep -q "running" daemon.out && break
  sleep 0.1
done
grep -q "running" daemon.out || { cat daemon.out; fail "the installed daemon did not start"; }

./demo >demo.out 2>&1
status=$?
[ $status -ne 0 ] || { cat demo.out; fail "the sample program succeeded without a device"; }
grep -q "no device online" demo.out || { cat demo.out; fail "no message about the missing device"; }
echo "without a device: status $status, $(cat demo.out)"

# A simulated device: a rising edge on DIN1 at sample 305, high for long after.
# shellcheck disable=SC2046
set -- $(od -An -N3 -tu1 /dev/urandom)
address=127.$(( $1 % 254 + 1 )).$2.$(( $3 % 252 + 2 ))
"$SIMDEV" --address "$address" --port 30431 --waveform sine --din1 square --din1-first 305 \
  --din1-period 100000 --din1-high 50000 --pacing realtime >simdev.out 2>&1 &
SIMDEV_PID=$!
for _ in $(seq 100); do
  grep -q "listening" simdev.out && break
  sleep 0.1
done
grep -q "listening" simdev.out || { cat simdev.out; fail "the simulated device did not start"; }
"$REQUEST" -t 12000 QmDaqIioDevices "QmDaqAddDevice,$address" >/dev/null || fail "QmDaqAddDevice,$address"
for _ in $(seq 100); do
  "$REQUEST" QmDaqDeviceManager QmDaqGetDevices 2>/dev/null | grep -q '"result_msg": "dev1"' && break
  sleep 0.2
done

./demo >demo.out 2>&1 || { cat demo.out; fail "the sample program failed with a device"; }
cat demo.out
grep -q "^device dev1 at ip:$address" demo.out || fail "no device line"
grep -q "^1000 samples per channel, sample 100 is the trigger sample" demo.out || fail "not 1000 samples"
grep -q "^ *100 .*<- trigger" demo.out || fail "no trigger row"
echo "PASSED"
