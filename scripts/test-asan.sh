#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ and runs every test there: the test programs, the five
# programs they start as child processes and the helper programs are all
# sanitized builds. External programs the tests call (Chromium, LibreOffice,
# pandoc, Xvfb) are not. Any report fails the test that caused it: undefined
# behaviour stops the program at once, and leaks are reported at exit.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
jobs=$(nproc)
# -O1 with line tables: fast to build, and reports still name files and lines.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DLARKSPAN_SANITIZE=address,undefined -DLARKSPAN_BUILD_TESTS=ON -DLARKSPAN_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"

# Child processes inherit these, so every sanitized program of a test
# reports the same way. Reports also go to files: a child whose exit status
# its test does not look at (a server stopped at the end of a test) still
# fails the run with its report.
reports="$PWD/build-asan/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0"
# The bounded fuzz run is a sanitized build of its own (clang's libFuzzer):
# it ran with the plain suite already.
# A sanitized program needs about twice the memory and time: fewer tests at
# once than the plain run, and a longer limit per test.
status=0
ctest --test-dir build-asan --output-on-failure -j"$(( jobs > 2 ? jobs * 2 / 3 : 1 ))" --timeout 600 \
  -E '^FuzzShortRun$' || status=$?
# Every test ends the programs it starts.
bash scripts/check-leftovers.sh build-asan || status=1
if [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "---- $f"
    cat "$f"
  done
  echo "sanitizer reports above"
  status=1
fi
echo "sanitizer build and tests: $(( $(date +%s) - started )) s"
exit "$status"
