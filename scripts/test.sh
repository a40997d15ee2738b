#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer (Debug), the benchmarks included, and runs every
# test (with each benchmark's short run, label "bench").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD=${QM_BUILD_DIR:-build/asan}
WERROR=OFF
if [ "${CI:-}" = "true" ]; then WERROR=ON; fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQM_SANITIZE=address,undefined -DQM_WERROR=$WERROR -DQM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Display tests start a private Xvfb and D-Bus session each
# (tests/platform/ui/with_display.sh); the rest need no display.
unset DISPLAY WAYLAND_DISPLAY
rc=0
ctest --test-dir "$BUILD" -j"$(nproc)" --output-on-failure -LE display || rc=$?
ctest --test-dir "$BUILD" -j"$(nproc)" --output-on-failure -L display || rc=$?
exit $rc
