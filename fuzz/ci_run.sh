#!/bin/sh
# A short, bounded fuzz run for CI: builds the targets into a scratch folder
# and runs each for FUZZ_SECONDS (default 20) seconds. Fails when a target
# finds a crash, a leak or a sanitizer report. Skipped (exit 77) when clang's
# libFuzzer is not installed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
seconds=${FUZZ_SECONDS:-20}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not installed: fuzz run skipped"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/larkspan_fuzz_ci_XXXXXX")
trap 'rm -rf "$work"' EXIT
FUZZ_CORPUS="$work/corpus" sh "$here/build.sh" "$work/out" >/dev/null
mkdir -p "$work/tmp"
cd "$work"
run() {
  name=$1
  shift
  if ! TMPDIR="$work/tmp" "$work/out/$name" -max_total_time="$seconds" -timeout=10 "$@" >"$work/$name.log" 2>&1; then
    tail -40 "$work/$name.log"
    echo "$name found a problem"
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$work/$name.log" | sed "s/^/$name: /"
}
run fragment_parser_fuzz "$work/corpus/fragment"
run package_reader_fuzz -rss_limit_mb=2048 "$work/corpus/package"
run json_body_fuzz "$work/corpus/json"
run omml_fuzz "$work/corpus/omml"
run tag_line_fuzz "$work/corpus/tag_line"
run plugin_archive_fuzz -rss_limit_mb=2048 "$work/corpus/plugin_archive"
echo "fuzz run finished without findings"
