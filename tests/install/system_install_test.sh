#!/bin/sh
# The system-wide road in a private root (DESTDIR), with the default layout
# (prefix /usr/local, registry store /etc/qmdaq/registry, polkit actions in
# /usr/share/polkit-1/actions): the install puts everything in its place and
# lists it in its manifest; as root it brings the root's linker cache up to
# date (`ldconfig -r`, with a copy of this machine's ld.so.conf); the sample
# program builds with pkg-config alone and runs against the installed
# library and daemon; another install from the same build, as the
# demonstration makes (a prefix and a registry store of its own), leaves the
# system install's records alone; the uninstall (the uninstall target's
# command) leaves the root as it found it. Nothing outside the test's folder
# is written.
#
# system_install_test.sh CMAKE BUILD_DIR SOURCE_DIR SAMPLE_SOURCE REGISTRY_ROOT UNINSTALL_KEY [EXTRA_CFLAGS]
set -u
CMAKE=$1 BUILD=$2 SOURCE=$3 SAMPLE=$4 REGISTRY_ROOT=$5 KEY=$6 EXTRA=${7:-}
dir=$QMDAQ_TEST_DIR
root=$dir/root
fail() { echo "FAILED: $*"; exit 1; }
# The default layout: nothing moved by the test environment.
unset QMDAQ_REGISTRY_ROOT QMDAQ_POLKIT_ACTIONS_DIR

mkdir -p "$root/etc" || exit 1
cp -a /etc/ld.so.conf "$root/etc/" 2>/dev/null
cp -a /etc/ld.so.conf.d "$root/etc/" 2>/dev/null
ldconfig=$(command -v ldconfig || echo /sbin/ldconfig)
can_ldconfig=0
if [ "$(id -u)" = 0 ] && "$ldconfig" -r "$root" 2>/dev/null; then
  can_ldconfig=1
else
  echo "NOTE: ldconfig cannot run into a private root here (not root): the cache part is not checked"
fi
(cd "$root" && find . | sort) >"$dir/before.txt"

DESTDIR=$root "$CMAKE" --install "$BUILD" >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; fail "cmake --install"; }
# The install's records, in its registry key: the manifest lists the files
# as installed, without the DESTDIR root.
records=$root$REGISTRY_ROOT/$KEY
cp "$records/InstallManifest" "$dir/manifest.txt" || fail "no InstallManifest in $records"
[ "$(head -n 1 "$dir/manifest.txt")" = REG_MULTI_SZ ] || fail "InstallManifest is no REG_MULTI_SZ value"
sed -i 1d "$dir/manifest.txt"
grep -Ev '^/usr/local/|^/etc/qmdaq/registry/|^/usr/share/polkit-1/actions/' "$dir/manifest.txt" &&
  fail "the manifest lists files outside the default layout"

lib=$root/usr/local/lib/libqmdaq.so.1
key=etc/qmdaq/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/QmDaqAssistant/InstallLocation
policy=usr/share/polkit-1/actions/org.qmdaq.usb-setup.policy
for f in usr/local/bin/QmDaqAssistant usr/local/include/qmdaq.h usr/local/lib/libqmdaq.so.1 \
         usr/local/lib/libqmdaq.so usr/local/lib/pkgconfig/qmdaq.pc "$key" "$policy" \
         usr/local/share/applications/QmDaqAssistant.desktop usr/local/libexec/qmdaq/qmdaq-usb-setup; do
  [ -e "$root/$f" ] || fail "/$f is not installed"
  grep -qx "/$f" "$dir/manifest.txt" || fail "/$f is not in the manifest"
done
[ "$(cat "$root/$key")" = "$(printf 'REG_SZ\n/usr/local/bin')" ] || fail "InstallLocation holds \"$(cat "$root/$key")\""
grep -q '"org.freedesktop.policykit.exec.path">/usr/local/libexec/qmdaq/qmdaq-usb-setup<' "$root/$policy" ||
  fail "the polkit action does not name the installed helper"
# Everything new in the root is in the manifest (the linker cache aside).
(cd "$root" && find . ! -type d | sort) >"$dir/installed.txt"
comm -13 "$dir/before.txt" "$dir/installed.txt" | while read -r f; do
  [ "$f" = ./etc/ld.so.cache ] && continue
  grep -qx "/${f#./}" "$dir/manifest.txt" || { echo "not in the manifest: /${f#./}"; exit 1; }
done || fail "the install wrote files its manifest does not list"

if [ $can_ldconfig = 1 ]; then
  grep -q "Running: ldconfig -r $root" "$dir/install.log" || { cat "$dir/install.log"; fail "the install did not run ldconfig"; }
  "$ldconfig" -p -C "$root/etc/ld.so.cache" | grep -q "libqmdaq.so.1 .*=> /usr/local/lib/libqmdaq.so.1" ||
    fail "the root's linker cache lacks libqmdaq.so.1"
fi

# The sample program from the installed header, with pkg-config alone.
cd "$dir" || exit 1
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/local/lib/pkgconfig
flags=$(pkg-config --cflags --libs qmdaq | sed "s/ *$//") || fail "pkg-config"
[ "$flags" = "-I$root/usr/local/include -L$root/usr/local/lib -lqmdaq" ] || fail "pkg-config gave \"$flags\""
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror "$SAMPLE" -o demo $flags $EXTRA || fail "the sample program does not build"
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR

# Run against the installed daemon (outside the root the library is found
# through LD_LIBRARY_PATH; the registry store is the root's).
DAEMON_PID=
cleanup() {
  [ -n "$DAEMON_PID" ] && kill -TERM "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null
}
trap cleanup EXIT
"$root/usr/local/bin/QmDaqAssistant" --headless --no-mdns >daemon.out 2>&1 &
DAEMON_PID=$!
for _ in $(seq 300); do
  grep -q "running" daemon.out && break
  sleep 0.1
done
grep -q "running" daemon.out || { cat daemon.out; fail "the installed daemon did not start"; }
QMDAQ_REGISTRY_ROOT=$root/etc/qmdaq/registry LD_LIBRARY_PATH=$root/usr/local/lib ./demo >demo.out 2>&1
status=$?
grep -q "no device online" demo.out || { cat demo.out; fail "the sample program did not reach the daemon ($status)"; }
cleanup
DAEMON_PID=

# The demonstration installs from the same build into a prefix and a
# registry store of its own: the system install's records stay.
demo=$dir/demonstration
QMDAQ_REGISTRY_ROOT=$demo/registry QMDAQ_POLKIT_ACTIONS_DIR=$demo/polkit "$CMAKE" --install "$BUILD" \
  --prefix "$demo/install" >"$dir/demo-install.log" 2>&1 || { cat "$dir/demo-install.log"; fail "the demo's install"; }
[ -f "$demo/registry/$KEY/InstallManifest" ] || fail "the demo's install kept no records of its own"
sed 1d "$records/InstallManifest" | cmp -s - "$dir/manifest.txt" || fail "the demo's install changed the system install's records"

# The uninstall target's command, as root would run it for the system
# install (nothing set but the DESTDIR of the install).
sh "$SOURCE/tests/install/has_uninstall_target.sh" "$BUILD" || fail "the build has no uninstall target"
DESTDIR=$root "$CMAKE" -DQM_REGISTRY_ROOT="$REGISTRY_ROOT" -DQM_UNINSTALL_KEY="$KEY" \
  -P "$SOURCE/cmake/QmUninstall.cmake" >"$dir/uninstall.log" 2>&1 || { cat "$dir/uninstall.log"; fail "uninstall"; }
grep -q "Already gone" "$dir/uninstall.log" && { cat "$dir/uninstall.log"; fail "the uninstall missed files"; }
(cd "$root" && find . | sort) >"$dir/after.txt"
diff "$dir/before.txt" "$dir/after.txt" || { cat "$dir/uninstall.log"; fail "the uninstall left the root changed"; }
if [ $can_ldconfig = 1 ]; then
  "$ldconfig" -p -C "$root/etc/ld.so.cache" | grep -q libqmdaq && fail "the root's linker cache still lists libqmdaq"
fi
echo "PASSED"
