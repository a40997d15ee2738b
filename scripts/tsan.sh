#!/usr/bin/env bash
# Builds with ThreadSanitizer (Debug, in its own folder) and runs the suites of
# the threaded parts. Fails on a failed test and on any report, one from a
# child process (a daemon or device a test starts) included.
#   QM_TSAN_BUILD_DIR  build folder (build/tsan)
#   QM_JOBS            build and test jobs (the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
root=$PWD
build=${QM_TSAN_BUILD_DIR:-build/tsan}
jobs=${QM_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=thread -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs"

reports=$(mktemp -d /tmp/qmtsan.XXXXXX)
trap 'rm -rf "$reports"' EXIT
# Reports of every process go to files, so none is lost with a child's output
# (the test listing below runs the test programs too).
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:log_path=$reports/report:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
unset DISPLAY WAYLAND_DISPLAY

# Test folders of the threaded parts, less the tests on the emulated USB bus
# (umockdev's preload hands the transfers over where ThreadSanitizer does not
# see it); the end-to-end tests go by their label.
areas='TaskManager|client|common|scanner|QmDaqAssistant'
list=$(ctest --test-dir "$build" --show-only=json-v1)
numbers=$(jq -r --arg areas "$areas" '
  [.tests | to_entries[]
   | select(((.value.command // []) as $cmd
             | ($cmd | any(test("/tests/(" + $areas + ")/"))) and ($cmd | any(test("/run_umockdev[.]sh$")) | not))
            or ([.value.properties[]? | select(.name == "LABELS") | .value[]] | index("e2e")))
   | .key + 1] | map(tostring) | join(",")' <<<"$list")
if [ -z "$numbers" ]; then
  echo "tsan.sh: no tests found in $build" >&2
  exit 1
fi


rc=0
ctest --test-dir "$build" -j"$jobs" --output-on-failure -I "0,0,0,$numbers" \
  --output-junit "$reports/junit.xml" || rc=$?

count=0
for f in "$reports"/report.*; do
  [ -e "$f" ] || continue
  n=$(grep -c '^WARNING: ThreadSanitizer' "$f" || true)
  if [ "$n" -gt 0 ]; then
    cat "$f"
    count=$((count + n))
  fi
done
echo "tsan.sh: $count ThreadSanitizer report(s)"
[ "$count" -eq 0 ] || rc=1

# Tests that used more than half of their time limit: a warning, since a
# test that passes only on a quiet machine means little.
printf '%s' "$list" >"$reports/tests.json"
python3 - "$reports/tests.json" "$reports/junit.xml" <<'EOF' || true
import json, sys, xml.etree.ElementTree as ET
limits = {}
for t in json.load(open(sys.argv[1]))["tests"]:
    for p in t.get("properties", []):
        if p["name"] == "TIMEOUT":
            limits[t["name"]] = float(p["value"])
for case in ET.parse(sys.argv[2]).getroot().iter("testcase"):
    name, took = case.get("name"), float(case.get("time", "0"))
    limit = limits.get(name, 1500.0)
    if took > limit / 2:
        print(f"tsan.sh: warning: {name} took {took:.1f} s of its {limit:.0f} s")
EOF
exit $rc
