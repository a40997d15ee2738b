#!/bin/sh
# An install without root, end to end. A user who owns nothing but a home
# folder installs with `--prefix ~/pfx`: everything goes under the prefix,
# the daemon's "InstallLocation" into the user's own registry store
# (~/.config/qmdaq/registry), the polkit action is left out with a warning,
# and the desktop entry's Exec= names the prefix's daemon. The sample program,
# built against the prefix and run with nothing of QmDaq's set, starts that
# daemon through the library (in a private network namespace: the daemon
# browses mDNS) and reaches it. `uninstall` as the same user leaves the home
# folder as it was.
#
# Run as root the user is nobody (setpriv), with a home folder in the test's
# folder; run as another user, that user with such a home folder. CMake's own
# install_manifest.txt goes to the build folder, which nobody may not write:
# then the install runs the build's install script with that one path moved
# into the home folder (what `cmake --install` runs, nothing else changed).
# Skips (77) where no such user or no network namespace can be had.
#
# user_install_test.sh CMAKE BUILD_DIR SOURCE_DIR SAMPLE_SOURCE REGISTRY_ROOT UNINSTALL_KEY [EXTRA_CFLAGS]
set -u
CMAKE=$1 BUILD=$2 SOURCE=$3 SAMPLE=$4 REGISTRY_ROOT=$5 KEY=$6 EXTRA=${7:-}
dir=$QMDAQ_TEST_DIR
home=$dir/home
prefix=$home/pfx
work=$dir/work
fail() { echo "FAILED: $*"; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

mkdir -p "$home" "$work" || exit 1
# AS: the command prefix that runs as the user; NS: the one that runs in a
# private network namespace (before AS). Word-split on purpose below.
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null || skip "setpriv is missing: no way to run as a user without root"
  nobody=$(id -u nobody 2>/dev/null) || skip "there is no user nobody"
  group=$(id -g nobody)
  chown "$nobody:$group" "$home" "$work" || fail "chown"
  chmod 0711 "$dir"
  AS="setpriv --reuid=$nobody --regid=$group --clear-groups"
  NS="unshare -n"
  # The build folder must be readable by that user.
  $AS test -r "$BUILD/cmake_install.cmake" || skip "the build folder $BUILD cannot be read by nobody"
else
  AS=""
  NS="unshare -rn"
fi
$NS true 2>/dev/null || skip "network namespaces are not permitted here"
# Nothing of QmDaq's set: a login's variables, and the sanitizers' options.
CLEAN="env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=$home ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS}
  ${LSAN_OPTIONS:+LSAN_OPTIONS=$LSAN_OPTIONS} ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS}"
system_value="$REGISTRY_ROOT/$KEY/InstallLocation"
[ -e "$system_value" ] && skip "this machine's system store names a daemon ($system_value), which programs read first"

(cd "$home" && find . | sort) >"$dir/before.txt"

# The install, as the user.
# shellcheck disable=SC2086
if $AS test -w "$BUILD"; then
  $AS $CLEAN "$CMAKE" --install "$BUILD" --prefix "$prefix" >"$work/install.log" 2>&1
else
  sed "s|\"$BUILD/\${CMAKE_INSTALL_MANIFEST}\"|\"$work/\${CMAKE_INSTALL_MANIFEST}\"|" "$BUILD/cmake_install.cmake" \
    >"$work/cmake_install.cmake"
  grep -q "\"$work/\${CMAKE_INSTALL_MANIFEST}\"" "$work/cmake_install.cmake" ||
    fail "the build's install script writes its manifest elsewhere than $BUILD"
  $AS $CLEAN "$CMAKE" -DCMAKE_INSTALL_PREFIX="$prefix" -P "$work/cmake_install.cmake" >"$work/install.log" 2>&1
fi
status=$?
cat "$work/install.log"
[ $status = 0 ] || fail "the install without root failed ($status)"

store=$home/.config/qmdaq/registry
grep -q "this user's store $store" "$work/install.log" || fail "the install does not say where the registry entry went"
grep -q "polkit action org.qmdaq.usb-setup is not installed" "$work/install.log" ||
  fail "the install does not say that the polkit action is left out"
[ "$(cat "$store/$KEY/InstallLocation")" = "$(printf 'REG_SZ\n%s' "$prefix/bin")" ] ||
  fail "InstallLocation holds \"$(cat "$store/$KEY/InstallLocation" 2>&1)\""
grep -qx "Exec=\"$prefix/bin/QmDaqAssistant\"" "$prefix/share/applications/QmDaqAssistant.desktop" ||
  fail "the desktop entry's Exec= does not name $prefix/bin/QmDaqAssistant"
[ -x "$prefix/libexec/qmdaq/qmdaq-usb-setup" ] || fail "no helper under the prefix"
grep -q "org.qmdaq.usb-setup.policy" "$store/$KEY/InstallManifest" && fail "the install wrote a polkit action"

# The sample program against the prefix (the library found by its run path).
libdir=$(dirname "$(find "$prefix" -name libqmdaq.so)")
# shellcheck disable=SC2086
flags=$($AS env PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs qmdaq) || fail "pkg-config"
# shellcheck disable=SC2086
$AS cc -std=c99 -Wall -Werror "$SAMPLE" -o "$work/demo" $flags -Wl,-rpath,"$libdir" $EXTRA ||
  fail "the sample program does not build"

# The daemons of this prefix: found by their program's path.
ours() {
  for pid in $(pgrep -x QmDaqAssistant); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$prefix/bin/QmDaqAssistant" ] && echo "$pid"
  done
}
cleanup() {
  for pid in $(ours); do kill -TERM "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# shellcheck disable=SC2086
(cd "$work" && $NS $AS $CLEAN ./demo) >"$work/demo.out" 2>&1
status=$?
cat "$work/demo.out"
[ $status -ne 0 ] || fail "the sample program succeeded without a device"
grep -q "no device online" "$work/demo.out" || fail "the sample program did not reach the daemon"
[ -n "$(ours)" ] || fail "the prefix's daemon is not running"
[ -e "$home/Public/qmdaqdaemon/QmDaqDaemonIdentifier.lock" ] || fail "the daemon did not take the data folder of $home"
cleanup
for _ in $(seq 100); do
  [ -z "$(ours)" ] && break
  sleep 0.1
done
[ -z "$(ours)" ] || fail "the daemon did not stop on SIGTERM"

# The uninstall, as the user, with nothing set (the uninstall target's command).
# shellcheck disable=SC2086
$AS $CLEAN "$CMAKE" -DQM_REGISTRY_ROOT="$REGISTRY_ROOT" -DQM_UNINSTALL_KEY="$KEY" -P "$SOURCE/cmake/QmUninstall.cmake" \
  >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log"; fail "uninstall"; }
# What the daemon wrote as it ran aside (its data folder, a font cache), the
# home folder is as it was.
(cd "$home" && find . | grep -Ev '^\./(Public|\.cache)(/|$)' | sort) >"$dir/after.txt"
diff "$dir/before.txt" "$dir/after.txt" || { cat "$work/uninstall.log"; fail "the uninstall left the home folder changed"; }
echo "PASSED"
