#!/usr/bin/env bash
# Installs what is missing, builds (Release) and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD=${QM_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

echo "QmDaq built in $BUILD."

# The demonstration, all on this machine: QmDaq installed into a temporary
# prefix, the sample measurement program examples/demo.c built from the
# installed header with pkg-config, a simulated device on a loopback address,
# the installed daemon QmDaqAssistant, which finds the device by probing its
# address (GETID on port 30431, as a program's "QmDaqAddDevice" asks), and the
# sample program reading the device through libqmdaq.
SIMDEV=$BUILD/tools/simdev/qm-simdev
REQUEST=$BUILD/tools/qmreq/qm-request
ADDRESS=127.0.0.77
PORT=30431
MODEL=qm100
ID=0123456789abcdef0123456789abcdef
# DIN1 rises at sample 305 and stays high for 50 s (at the program's 1 kHz).
DIN1_FIRST=305

# A fresh data folder (the daemon's sockets, log and device-name table), a
# registry store of its own and the install prefix, all removed at the end.
PUBLIC=$(mktemp -d /tmp/qmdemo.XXXXXX)
export PUBLIC
export QMDAQ_REGISTRY_ROOT=$PUBLIC/registry
export QMDAQ_POLKIT_ACTIONS_DIR=$PUBLIC/polkit-actions
PREFIX=$PUBLIC/install

SIMDEV_PID=
DAEMON_PID=
DEMO_PID=

# Stops one child: SIGTERM, up to 10 s, then SIGKILL. Its exit status goes
# to STATUS.
STATUS=0
stop_child() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  STATUS=0
  wait "$pid" 2>/dev/null || STATUS=$?
}

cleanup() {
  trap - EXIT
  if [ -n "$DEMO_PID" ]; then stop_child "$DEMO_PID"; fi
  if [ -n "$DAEMON_PID" ]; then stop_child "$DAEMON_PID"; fi
  if [ -n "$SIMDEV_PID" ]; then stop_child "$SIMDEV_PID"; fi
  rm -rf "$PUBLIC"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Lines of a file from line $2 on, indented.
show() { tail -n +"$2" "$1" | sed 's/^/    /'; }

echo
echo "== QmDaq demonstration (data folder $PUBLIC/qmdaqdaemon/)"
echo "-- cmake --install $BUILD --prefix $PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" | sed 's/^/    /'
LIBDIR=$(dirname "$(find "$PREFIX" -name libqmdaq.so)")
export PKG_CONFIG_PATH=$LIBDIR/pkgconfig
export LD_LIBRARY_PATH=$LIBDIR
echo "-- cc -std=c99 examples/demo.c \$(pkg-config --cflags --libs qmdaq) -o demo"
echo "    pkg-config --cflags --libs qmdaq: $(pkg-config --cflags --libs qmdaq)"
# shellcheck disable=SC2046
cc -std=c99 -Wall examples/demo.c $(pkg-config --cflags --libs qmdaq) -o "$PUBLIC/demo"

echo "-- simulated device $MODEL-$ID on $ADDRESS:$PORT: sine waveform, DIN1 rising at sample $DIN1_FIRST, paced in real time"
"$SIMDEV" --address "$ADDRESS" --port "$PORT" --port-file "$PUBLIC/simdev.port" --model "$MODEL" --id "$ID" \
  --waveform sine --din1 square --din1-first "$DIN1_FIRST" --din1-period 100000 --din1-high 50000 \
  --pacing realtime >"$PUBLIC/simdev.out" 2>&1 &
SIMDEV_PID=$!
for _ in $(seq 100); do
  [ -s "$PUBLIC/simdev.port" ] && break
  kill -0 "$SIMDEV_PID" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$PUBLIC/simdev.port" ]; then
  show "$PUBLIC/simdev.out" 1
  echo "DEMO FAILED: the simulated device did not start"
  exit 1
fi
show "$PUBLIC/simdev.out" 1

# The library's first call would start the installed daemon itself (it finds
# it through the registry store's "InstallLocation"); started here first,
# headless and without the mDNS browse, so that nothing leaves this machine.
echo "-- $PREFIX/bin/QmDaqAssistant --headless --no-mdns"
"$PREFIX/bin/QmDaqAssistant" --headless --no-mdns >"$PUBLIC/daemon.out" 2>&1 &
DAEMON_PID=$!
for _ in $(seq 300); do
  grep -q "running" "$PUBLIC/daemon.out" && break
  kill -0 "$DAEMON_PID" 2>/dev/null || break
  sleep 0.05
done
show "$PUBLIC/daemon.out" 1
if ! grep -q "running" "$PUBLIC/daemon.out"; then
  echo "DEMO FAILED: the daemon did not start"
  exit 1
fi

echo "-- \"QmDaqAddDevice,$ADDRESS\" to the daemon's scanner (it probes the address with GETID)"
"$REQUEST" -t 12000 QmDaqIioDevices "QmDaqAddDevice,$ADDRESS" | sed 's/^/    /'
# The device manager opens the device on one of its 2-second ticks.
DEVICES=
for _ in $(seq 30); do
  DEVICES=$("$REQUEST" -t 2000 QmDaqDeviceManager QmDaqGetDevices 2>/dev/null |
    sed -n 's/.*"result_msg": "\(.*\)".*/\1/p' || true)
  [ -n "$DEVICES" ] && break
  sleep 0.5
done
echo "    online devices (\"QmDaqGetDevices\"): \"$DEVICES\""
if [ -z "$DEVICES" ]; then
  echo "DEMO FAILED: the daemon did not open the device"
  exit 1
fi
DAEMON_LINES=$(wc -l <"$PUBLIC/daemon.out")

echo "-- the sample program (examples/demo.c) through libqmdaq"
# In the background, so that a stop signal is handled at once.
"$PUBLIC/demo" >"$PUBLIC/demo.out" 2>&1 &
DEMO_PID=$!
DEMO_STATUS=0
wait "$DEMO_PID" || DEMO_STATUS=$?
DEMO_PID=
show "$PUBLIC/demo.out" 1

echo "-- stopping the daemon and the simulated device"
stop_child "$DAEMON_PID"
DAEMON_STATUS=$STATUS
DAEMON_PID=
show "$PUBLIC/daemon.out" $((DAEMON_LINES + 1))
stop_child "$SIMDEV_PID"
SIMDEV_STATUS=$STATUS
SIMDEV_PID=
echo "    exit status: sample program $DEMO_STATUS, daemon $DAEMON_STATUS, simulated device $SIMDEV_STATUS"

LOG=$(ls "$PUBLIC"/qmdaqdaemon/QmDaqDaemon_*.log 2>/dev/null | head -n 1 || true)
if [ -n "$LOG" ]; then
  # A clean run has none: a stop that cancels a capture's refill is logged
  # at debug level.
  echo "-- daemon log: $(wc -l <"$LOG") lines, $(grep -c '\[error\]' "$LOG" || true) at error level"
  grep '\[error\]' "$LOG" | head -n 10 | sed 's/^/    /' || true
fi

if [ "$DEMO_STATUS" -ne 0 ] || [ "$DAEMON_STATUS" -ne 0 ] || [ "$SIMDEV_STATUS" -ne 0 ]; then
  echo "DEMO FAILED"
  exit 1
fi
echo "DEMO PASSED"
