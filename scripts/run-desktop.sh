#!/usr/bin/env bash
# Installs the dependencies, builds the programs and starts the desktop
# window (larkspan-gui, which starts the server it needs) when a display is
# there; without a display it starts larkspan-server as run-server.sh does.
# Both take --port and --data-dir; the default data folder is the project
# folder itself (or LARKSPAN_DATA_DIR when set).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPAN_BUILD_TESTS=OFF -DLARKSPAN_BUILD_BENCH=OFF
targets=(larkspan-server larkspan-worker larkspan-plugin-worker)
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  cmake --build build -j"$(nproc)" --target "${targets[@]}" larkspan-gui gui_frontend
  exec build/bin/larkspan-gui "$@"
fi
echo "No display (DISPLAY/WAYLAND_DISPLAY unset): starting the server alone." >&2
cmake --build build -j"$(nproc)" --target "${targets[@]}"
exec build/bin/larkspan-server "$@"
