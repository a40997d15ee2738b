#!/bin/sh
# has_uninstall_target.sh BUILD_DIR: status 0 when the build (of any CMake
# generator) has the `uninstall` target running QmUninstall.cmake. Ninja
# keeps the rule in build.ninja (or, multi-config, in CMakeFiles/impl-*.ninja),
# the Makefile generators in the target's CMakeFiles/uninstall.dir/build.make.
build=$1
for f in "$build/build.ninja" "$build"/CMakeFiles/impl-*.ninja "$build/CMakeFiles/uninstall.dir/build.make"; do
  [ -f "$f" ] && grep -q "QmUninstall.cmake" "$f" && exit 0
done
exit 1
