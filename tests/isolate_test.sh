#!/bin/sh
# tests/isolate.sh keeps a test away from the machine's daemon and leaves
# nothing running: a QmDaqAssistant in a folder of PATH is not found inside,
# and a process the test leaves behind is named and ended.
#
# isolate_test.sh ISOLATE
set -u
ISOLATE=$1
work=$(mktemp -d /tmp/qmi.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
mkdir "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/QmDaqAssistant"
chmod 0755 "$work/bin/QmDaqAssistant"

# shellcheck disable=SC2016
PATH="$work/bin:$PATH" sh "$ISOLATE" sh -c '
  command -v QmDaqAssistant && exit 1
  command -v sh >/dev/null || exit 2
  sleep 300 &
  echo "$!" >"'"$work"'/left"
  exit 0' >"$work/out" 2>&1 || { cat "$work/out"; fail "the machine's QmDaqAssistant was on the test's PATH"; }
left=$(cat "$work/left")
grep -q "the test left sleep (pid $left) running: ended" "$work/out" || { cat "$work/out"; fail "the left process was not named"; }
state=$(cut -d' ' -f3 "/proc/$left/stat" 2>/dev/null)
[ -n "$state" ] && [ "$state" != Z ] && { kill -KILL "$left"; fail "the left process still runs"; }
echo "PASSED"
