#!/bin/sh
# What an install leaves does not depend on the installer: under umask 077
# every file it writes is 0644 (programs 0755) and every folder it makes
# 0755, so another user reads the registry store's "InstallLocation", finds
# the library with pkg-config and may run the daemon. Its records hold
# normalised paths ("//" in the prefix). A second install into another prefix
# with the same registry store says so and keeps both in the records; a
# prefix with "&", "<" and '"' gives a valid polkit action and desktop entry
# naming the paths as installed; one uninstall takes back both. An install
# cut short has recorded the folders it made: the uninstall takes back those
# left empty. Templates of mode 0600 give files of mode 0644.
#
# modes_and_records_test.sh CMAKE BUILD_DIR SOURCE_DIR UNINSTALL_KEY
set -u
CMAKE=$1 BUILD=$2 SOURCE=$3 KEY=$4
dir=$QMDAQ_TEST_DIR
logs=$dir/logs
store=$QMDAQ_REGISTRY_ROOT
records=$store/$KEY
fail() { echo "FAILED: $*"; exit 1; }
mkdir -p "$logs" || exit 1
# Another user must be able to reach the prefixes inside the test's folder.
chmod 0711 "$dir" || exit 1
snapshot() { (cd "$dir" && find . ! -path './logs*' | sort); }
snapshot >"$logs/before.txt"
uninstall() {
  "$CMAKE" -DQM_REGISTRY_ROOT=/nonexistent/registry -DQM_UNINSTALL_KEY="$KEY" -P "$SOURCE/cmake/QmUninstall.cmake" \
    >"$logs/uninstall.log" 2>&1
}
entries() { sed 1d "$records/$1"; }

umask 077
one=$dir/one//p
"$CMAKE" --install "$BUILD" --prefix "$one" >"$logs/one.log" 2>&1 || { cat "$logs/one.log"; fail "install into $one"; }
grep -q "PKG_CONFIG_PATH=$dir/one/p/lib.*/pkgconfig" "$logs/one.log" ||
  { cat "$logs/one.log"; fail "the install does not say which PKG_CONFIG_PATH finds it"; }
entries InstallManifest | grep -q '//' && fail "the manifest keeps a path with //"
entries InstallFolders | grep -q '//' && fail "the folder records keep a path with //"
[ "$(sed 1d "$records/InstallLocation")" = "$dir/one/p/bin" ] || fail "InstallLocation holds $(cat "$records/InstallLocation")"

# Modes: files 0644 or 0755 (programs), folders 0755.
entries InstallManifest | while read -r f; do
  [ -L "$f" ] && continue
  mode=$(stat -c %a "$f") || exit 1
  case $mode in 644 | 755) ;; *) echo "$f has mode $mode"; exit 1 ;; esac
done || fail "installed files have modes of the umask"
for f in "$dir/one/p/bin/QmDaqAssistant" "$dir/one/p/libexec/qmdaq/qmdaq-usb-setup"; do
  [ "$(stat -c %a "$f")" = 755 ] || fail "$f has mode $(stat -c %a "$f")"
done
entries InstallFolders | while read -r d; do
  mode=$(stat -c %a "$d") || exit 1
  [ "$mode" = 755 ] || { echo "$d has mode $mode"; exit 1; }
done || fail "folders made by the install have modes of the umask"

# Another user reads what programs need.
if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin "$@"; }
  as_other cat "$records/InstallLocation" >/dev/null || fail "another user cannot read InstallLocation"
  pc=$(dirname "$(find "$dir/one/p" -name qmdaq.pc)")
  as_other env PKG_CONFIG_PATH="$pc" pkg-config --libs qmdaq >/dev/null || fail "another user's pkg-config finds no qmdaq"
  as_other test -x "$dir/one/p/bin/QmDaqAssistant" || fail "another user cannot run the daemon"
  as_other cat "$dir/polkit-actions/org.qmdaq.usb-setup.policy" >/dev/null || fail "another user cannot read the polkit action"
else
  echo "NOTE: no other user to read as (not root): only the modes are checked"
fi

# A second install into another prefix, the same store, a prefix that needs
# escaping.
two="$dir/t&w<o\"q/p"
"$CMAKE" --install "$BUILD" --prefix "$two" >"$logs/two.log" 2>&1 || { cat "$logs/two.log"; fail "install into $two"; }
# (CMake wraps the warning's lines.)
tr '\n' ' ' <"$logs/two.log" | tr -s ' ' | grep -qF "holds an earlier install, its daemon in $dir/one/p/bin" ||
  { cat "$logs/two.log"; fail "the second install does not say that it keeps the first"; }
[ "$(sed 1d "$records/InstallLocation")" = "$two/bin" ] || fail "InstallLocation holds $(cat "$records/InstallLocation")"
entries InstallManifest | grep -qx "$dir/one/p/bin/QmDaqAssistant" || fail "the first install left the records"
entries InstallManifest | grep -qxF "$two/bin/QmDaqAssistant" || fail "the second install is not in the records"
policy=$dir/polkit-actions/org.qmdaq.usb-setup.policy
if command -v xmllint >/dev/null; then
  xmllint --noout "$policy" || fail "the polkit action is no valid XML"
  path=$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.path"])' "$policy")
  [ "$path" = "$two/libexec/qmdaq/qmdaq-usb-setup" ] || fail "the polkit action names \"$path\""
else
  grep -qF 't&amp;w&lt;o&quot;q/p/libexec/qmdaq/qmdaq-usb-setup<' "$policy" || fail "the polkit action is not escaped"
fi
entry=$two/share/applications/QmDaqAssistant.desktop
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "the desktop entry is not valid"
fi
grep -qxF "Exec=\"$(printf '%s' "$two" | sed 's/"/\\\\"/g')/bin/QmDaqAssistant\"" "$entry" ||
  { grep Exec "$entry"; fail "the desktop entry's Exec= does not name the program"; }

uninstall || { cat "$logs/uninstall.log"; fail "uninstall"; }
grep -q "Already gone" "$logs/uninstall.log" && { cat "$logs/uninstall.log"; fail "the uninstall missed files"; }
snapshot >"$logs/after.txt"
diff "$logs/before.txt" "$logs/after.txt" || { cat "$logs/uninstall.log"; fail "the uninstall left the folder changed"; }

# An install cut short: a file stands where a folder of the layout goes, so
# the install stops there, after it made other folders. Those it made are
# recorded all the same, and the uninstall takes them back.
three=$dir/three/p
mkdir -p "$three"
: >"$three/libexec"
"$CMAKE" --install "$BUILD" --prefix "$three" >"$logs/three.log" 2>&1 && fail "the install into a taken place succeeded"
[ -d "$three/bin" ] || { cat "$logs/three.log"; fail "the install cut short made no folder"; }
uninstall || { cat "$logs/uninstall.log"; fail "uninstall after an install cut short"; }
find "$dir/three" "$store" "$dir/polkit-actions" -type d -empty 2>/dev/null | grep . &&
  { cat "$logs/uninstall.log"; fail "empty folders of the install cut short stayed"; }
# Templates of mode 0600 in the checkout: what is made of them is 0644 all
# the same (the install's steps for the desktop entry and the polkit action,
# run alone).
tpl=$dir/templates
mkdir -p "$tpl"
cp "$SOURCE/daemon_ui/resources/QmDaqAssistant.desktop.in" "$SOURCE/daemon_ui/usb/org.qmdaq.usb-setup.policy.in" "$tpl/"
chmod 0600 "$tpl"/*.in
cat >"$tpl/steps.cmake" <<STEPS
include("$SOURCE/cmake/QmInstallPlace.cmake")
set(QM_INSTALL_POLKIT_DIR "$tpl/polkit")
include("$SOURCE/cmake/QmInstallDesktopEntry.cmake")
include("$SOURCE/cmake/QmInstallPolkitAction.cmake")
STEPS
"$CMAKE" -DQM_REGISTRY_ROOT=/nonexistent/registry -DQM_UNINSTALL_KEY="$KEY" -DCMAKE_INSTALL_PREFIX="$tpl/p" \
  -DQM_DESKTOP_TEMPLATE="$tpl/QmDaqAssistant.desktop.in" -DQM_BINDIR=bin -DQM_DATADIR=share \
  -DQM_POLKIT_TEMPLATE="$tpl/org.qmdaq.usb-setup.policy.in" -DQM_LIBEXECDIR=libexec -P "$tpl/steps.cmake" \
  >"$logs/templates.log" 2>&1 || { cat "$logs/templates.log"; fail "the install's steps for the templates"; }
for f in "$tpl/p/share/applications/QmDaqAssistant.desktop" "$tpl/polkit/org.qmdaq.usb-setup.policy"; do
  [ "$(stat -c %a "$f")" = 644 ] || fail "$f made from a template of mode 0600 has mode $(stat -c %a "$f")"
done
echo "PASSED"
