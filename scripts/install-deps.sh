#!/usr/bin/env bash
# Installs every Debian package that building and testing Larkspan needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev nlohmann-json3-dev libxml2-dev libzip-dev zlib1g-dev libpcre2-dev
  libutf8proc-dev libssl-dev libboost-dev libcurl4-openssl-dev libcli11-dev
  libspdlog-dev libfmt-dev liblua5.4-dev libpoppler-cpp-dev libturbojpeg0-dev
  libhpdf-dev libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# lintian and desktop-file-utils check the Debian package, curl talks to the
# installed server (scripts/test-package.sh).
TEST_PACKAGES=(
  sqlite3 libxml2-utils python3 unzip zip poppler-utils
  lintian desktop-file-utils curl
)
# Independent producers and readers: fixtures are made with them, and the
# tests that compare with them (or read our output with them) call them.
# LibreOffice's formula module lets it read Office Math (the paper checks
# count the formulas it draws).
INDEPENDENT_TOOLS=(
  pandoc libreoffice-writer-nogui libreoffice-math-nogui fonts-noto-cjk wrk chromium xvfb img2pdf
  clang libclang-rt-14-dev
)

want=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${INDEPENDENT_TOOLS[@]}")

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm itself: Debian's packages unless some nodejs build that carries npm is
# installed already.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -y -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages (package.json, pinned by package-lock.json) into node_modules/
# at the project root; skipped while the tree was installed from this very
# lock file.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
STAMP="$ROOT/node_modules/.installed-lock.json"
if ! cmp -s "$ROOT/package-lock.json" "$STAMP" 2>/dev/null; then
  (cd "$ROOT" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$ROOT/package-lock.json" "$STAMP"
fi
