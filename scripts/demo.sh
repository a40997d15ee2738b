#!/usr/bin/env bash
# Installs what is missing, builds (Release) and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD=${QM_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

echo "QmDaq built in $BUILD."

# The demonstration, all on this machine: a simulated device on a loopback
# address, the daemon QmDaqAssistant, which finds the device by probing its
# address (GETID on port 30431, as a program's "QmDaqAddDevice" asks), and a
# sample measurement program that reads scaled samples and checks every block.
SIMDEV=$BUILD/tools/simdev/qm-simdev
DAEMON=$BUILD/daemon/QmDaqAssistant
REQUEST=$BUILD/tools/qmreq/qm-request
READER=$BUILD/tools/demo/qm-demo-reader
ADDRESS=127.0.0.77
PORT=30431
MODEL=qm100
ID=0123456789abcdef0123456789abcdef
WAVEFORM=sine
# 200 samples a block (the capture refills a hundredth of a second), so the
# 480-sample sine period starts each block at another phase.
FREQUENCY=20000.000000
READ_SECONDS=${QM_DEMO_SECONDS:-3}

# A fresh data folder: the daemon's sockets, log and device-name table.
PUBLIC=$(mktemp -d /tmp/qmdemo.XXXXXX)
export PUBLIC
export QMDAQ_REGISTRY_ROOT=$PUBLIC/registry

SIMDEV_PID=
DAEMON_PID=
READER_PID=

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
  if [ -n "$READER_PID" ]; then stop_child "$READER_PID"; fi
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
echo "-- simulated device $MODEL-$ID on $ADDRESS:$PORT: $WAVEFORM waveform, DIN1 held high, $FREQUENCY Hz in real time"
"$SIMDEV" --address "$ADDRESS" --port "$PORT" --port-file "$PUBLIC/simdev.port" --model "$MODEL" --id "$ID" \
  --waveform "$WAVEFORM" --din1 high --pacing realtime --set "${MODEL}_adc:SamplingFrequency=$FREQUENCY" \
  >"$PUBLIC/simdev.out" 2>&1 &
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

# Headless, and without the mDNS browse: nothing leaves this machine.
echo "-- QmDaqAssistant"
"$DAEMON" --headless --no-mdns >"$PUBLIC/daemon.out" 2>&1 &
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

echo "-- sample measurement program, reading $READ_SECONDS s"
# In the background, so that a stop signal is handled at once.
"$READER" --seconds "$READ_SECONDS" --waveform "$WAVEFORM" &
READER_PID=$!
READER_STATUS=0
wait "$READER_PID" || READER_STATUS=$?
READER_PID=

echo "-- stopping the daemon and the simulated device"
stop_child "$DAEMON_PID"
DAEMON_STATUS=$STATUS
DAEMON_PID=
show "$PUBLIC/daemon.out" $((DAEMON_LINES + 1))
stop_child "$SIMDEV_PID"
SIMDEV_STATUS=$STATUS
SIMDEV_PID=
echo "    exit status: reader $READER_STATUS, daemon $DAEMON_STATUS, simulated device $SIMDEV_STATUS"

LOG=$(ls "$PUBLIC"/qmdaqdaemon/QmDaqDaemon_*.log 2>/dev/null | head -n 1 || true)
if [ -n "$LOG" ]; then
  echo "-- daemon log: $(wc -l <"$LOG") lines, $(grep -c '\[error\]' "$LOG" || true) at error level" \
    "(a capture stopped by its task logs its cancelled refill)"
  grep '\[error\]' "$LOG" | head -n 10 | sed 's/^/    /' || true
fi

if [ "$READER_STATUS" -ne 0 ] || [ "$DAEMON_STATUS" -ne 0 ] || [ "$SIMDEV_STATUS" -ne 0 ]; then
  echo "DEMO FAILED"
  exit 1
fi
echo "DEMO PASSED"
