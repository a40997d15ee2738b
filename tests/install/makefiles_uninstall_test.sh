#!/bin/sh
# The uninstall target with the Unix Makefiles generator (CMake's default):
# a build tree of that generator is configured, the target is found where
# the install tests look for it, and running it reaches QmUninstall.cmake
# (which finds nothing to uninstall in the test's empty registry store).
#
# makefiles_uninstall_test.sh CMAKE SOURCE_DIR
set -u
CMAKE=$1 SOURCE=$2
dir=$QMDAQ_TEST_DIR
fail() { echo "FAILED: $*"; exit 1; }
command -v make >/dev/null || { echo "SKIPPED: no make"; exit 77; }
"$CMAKE" -S "$SOURCE" -B "$dir/build" -G "Unix Makefiles" -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF \
  >"$dir/configure.log" 2>&1 || { tail -n 30 "$dir/configure.log"; fail "configure with Unix Makefiles"; }
sh "$SOURCE/tests/install/has_uninstall_target.sh" "$dir/build" || fail "the uninstall target is not found"
"$CMAKE" --build "$dir/build" --target uninstall >"$dir/uninstall.log" 2>&1 && fail "uninstall of nothing succeeded"
grep -q "QmUninstall.cmake" "$dir/uninstall.log" && grep -q "Nothing to uninstall" "$dir/uninstall.log" ||
  { cat "$dir/uninstall.log"; fail "the uninstall target did not run QmUninstall.cmake"; }
echo "PASSED"
