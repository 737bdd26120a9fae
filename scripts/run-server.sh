#!/usr/bin/env bash
# Installs the dependencies, builds the programs and starts larkspan-server
# on the default data folder (or LARKSPAN_DATA_DIR when set).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPAN_BUILD_TESTS=OFF -DLARKSPAN_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)" --target larkspan-server larkspan-worker larkspan-plugin-worker
exec build/bin/larkspan-server "$@"
