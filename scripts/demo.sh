#!/usr/bin/env bash
# Installs what is missing, builds (Release) and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD=${QM_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

echo "QmDaq built in $BUILD."
