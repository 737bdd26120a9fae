#!/usr/bin/env bash
# Builds the Debian package of Larkspan: a packaged build (LARKSPAN_PACKAGED=ON)
# of the programs alone in build-package/, laid out by its install rules
# (cmake/Install.cmake) and packed by CPack. Prints the path of the package,
# build-package/larkspan_<version>_<arch>.deb; install it with
#   $(command -v sudo) apt install ./build-package/larkspan_<version>_<arch>.deb
# (as root, or through sudo). Installs what building needs, nothing of the
# tests (scripts/install-deps.sh --build). The programs carry no path of
# this checkout (LARKSPAN_PACKAGED maps the source folder in what the
# compiler records).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --build >&2
BUILD=build-package
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Optimised as the development build is (-O2; GCC 12 warns falsely on string
# code at -O3), without debug information: the package's files are stripped.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKSPAN_PACKAGED=ON \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DLARKSPAN_BUILD_TESTS=OFF -DLARKSPAN_BUILD_BENCH=OFF "${launcher[@]}" >&2
cmake --build "$BUILD" -j"${LARKSPAN_JOBS:-$(nproc)}" >&2
rm -f "$BUILD"/larkspan_*.deb
(cd "$BUILD" && cpack -G DEB >&2)
ls "$PWD/$BUILD"/larkspan_*.deb
