#!/usr/bin/env bash
# Installs the Debian packages and npm packages that Larkspan needs.
#   bash scripts/install-deps.sh            building and testing (everything)
#   bash scripts/install-deps.sh --build    building the programs alone (the
#                                           package, the run scripts): no
#                                           test frameworks, no test tools
#   add --list to print the Debian packages of that choice, one a line, as
#   a machine without them needs them (npm included), and install nothing.
# Safe to run again: what is already there is skipped. Another package
# manager run (an update in the background, a second terminal) is waited
# for, not failed on.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

build_only=0
list_only=0
for arg in "$@"; do
  case "$arg" in
    --build) build_only=1 ;;
    --list) list_only=1 ;;
    *) echo "usage: bash scripts/install-deps.sh [--build] [--list]" >&2; exit 2 ;;
  esac
done

# The compiler, CMake and the libraries the programs link; file and
# dpkg-dev (through build-essential) let CPack work out the package's
# dependencies.
BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config file
  libsqlite3-dev nlohmann-json3-dev libxml2-dev libzip-dev zlib1g-dev libpcre2-dev
  libutf8proc-dev libssl-dev libboost-dev libcurl4-openssl-dev libcli11-dev
  libspdlog-dev libfmt-dev liblua5.4-dev libpoppler-cpp-dev libturbojpeg0-dev
  libhpdf-dev libgtk-3-dev libwebkit2gtk-4.1-dev
)
# The test and benchmark frameworks; lintian and desktop-file-utils check the
# Debian package, curl talks to the installed server, xprop (x11-utils)
# looks at the installed window's icon (scripts/test-package.sh). What the
# tests use besides comes with the build's GTK packages: python3, the X
# library of the tests' X client (libx11-dev) and gdk-pixbuf-csource
# (libgdk-pixbuf2.0-bin).
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 libxml2-utils unzip zip poppler-utils
  lintian desktop-file-utils curl x11-utils
)
# Independent producers and readers: fixtures are made with them, and the
# tests that compare with them (or read our output with them) call them.
# LibreOffice's formula module lets it read Office Math (the paper checks
# count the formulas it draws). DejaVu's extra faces hold the math font with
# which Chromium stretches every fence a formula grows (the formula browser
# tests measure them).
INDEPENDENT_TOOLS=(
  pandoc libreoffice-writer-nogui libreoffice-math-nogui fonts-noto-cjk fonts-dejavu-extra wrk chromium xvfb img2pdf
  clang libclang-rt-14-dev
)

want=("${BUILD_PACKAGES[@]}")
if [ "$build_only" = 0 ]; then want+=("${TEST_PACKAGES[@]}" "${INDEPENDENT_TOOLS[@]}"); fi

if [ "$list_only" = 1 ]; then
  printf '%s\n' "${want[@]}" nodejs npm
  exit 0
fi

# npm packages (package.json, pinned by package-lock.json) into node_modules/
# at the project root: the formula library the build packs (dependencies),
# and for the tests the browser driver as well (devDependencies). A stamp
# records which of the two sets was installed from this very lock file.
FULL_STAMP="$ROOT/node_modules/.installed-lock.json"
BUILD_STAMP="$ROOT/node_modules/.installed-build-lock.json"
npm_needed=1
if cmp -s "$ROOT/package-lock.json" "$FULL_STAMP" 2>/dev/null; then
  npm_needed=0
elif [ "$build_only" = 1 ] && cmp -s "$ROOT/package-lock.json" "$BUILD_STAMP" 2>/dev/null; then
  npm_needed=0
fi
# npm itself: Debian's packages unless some nodejs build that carries npm is
# installed already. The tests run node, so the whole set always wants it;
# a build wants it only while its npm packages are missing.
if ! command -v npm >/dev/null 2>&1 && { [ "$build_only" = 0 ] || [ "$npm_needed" = 1 ]; }; then
  want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
  APT=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive bash "$ROOT/scripts/apt-get-when-free.sh")
  "${APT[@]}" update -y -qq
  "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$npm_needed" = 1 ]; then
  if [ "$build_only" = 1 ]; then
    (cd "$ROOT" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$ROOT/package-lock.json" "$BUILD_STAMP"
  else
    (cd "$ROOT" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$ROOT/package-lock.json" "$FULL_STAMP"
  fi
fi
