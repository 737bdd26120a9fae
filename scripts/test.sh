#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPAN_BUILD_TESTS=ON -DLARKSPAN_BUILD_BENCH=ON
cmake --build build -j"$(nproc)"
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300 || status=$?
# Every test ends the programs it starts.
bash scripts/check-leftovers.sh build || status=1
[ "$status" = 0 ] || exit "$status"
bash scripts/test-package.sh
bash scripts/test-asan.sh
