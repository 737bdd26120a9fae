#!/bin/sh
# Builds the libFuzzer targets straight from the sources (no CMake), with
# AddressSanitizer and UndefinedBehaviorSanitizer, into fuzz/out/ (or the
# folder given as the first argument). The sources each target needs are
# found by following its "larkspan/..." includes to the .cpp files beside
# the headers; they compile in parallel into one archive that every target
# links against.
#   sh fuzz/build.sh [OUT]
#   fuzz/out/<target> -max_total_time=60 fuzz/corpus/<corpus>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../src"
out="${1:-$here/out}"
mkdir -p "$out/obj" "$out/generated/larkspan"
CXX=${CXX:-clang++}
targets="fragment_parser_fuzz package_reader_fuzz json_body_fuzz omml_fuzz tag_line_fuzz plugin_archive_fuzz"

# The generated version header the plug-in checks read.
version=$(sed -n 's/^project(larkspan VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
sed -e "s|@PROJECT_VERSION@|$version|" -e "s|@LARKSPAN_PACKAGED_VALUE@|false|" \
  -e "s|@CMAKE_SOURCE_DIR@|$(cd "$here/.." && pwd)|" "$here/../cmake/version.h.in" >"$out/generated/larkspan/version.h"

flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DSPDLOG_FMT_EXTERNAL -DPCRE2_CODE_UNIT_WIDTH=8 -I$src -I$out/generated"
# The library sources: the closure of the targets' includes.
lib=$(python3 - "$src" "$here" $targets <<'PY'
import os, re, sys
src, here, targets = sys.argv[1], sys.argv[2], sys.argv[3:]
todo = [os.path.join(here, t + ".cpp") for t in targets]
seen, cpps = set(), set()
while todo:
    f = todo.pop()
    if f in seen or not os.path.exists(f):
        continue
    seen.add(f)
    for inc in re.findall(r'#include "(larkspan/[^"]+)"', open(f, encoding="utf-8").read()):
        todo.append(os.path.join(src, inc))
        cpp = os.path.join(src, os.path.splitext(inc)[0] + ".cpp")
        if os.path.exists(cpp):
            todo.append(cpp)
            cpps.add(os.path.normpath(cpp))
print("\n".join(sorted(cpps)))
PY
)
# shellcheck disable=SC2086
cflags=$(pkg-config --cflags libxml-2.0 libzip zlib libpcre2-8 libutf8proc openssl spdlog fmt lua5.4 sqlite3 nlohmann_json)
libs=$(pkg-config --libs libxml-2.0 libzip zlib libpcre2-8 libutf8proc openssl spdlog fmt lua5.4 sqlite3)
jobs=$(nproc 2>/dev/null || echo 4)
# Objects are named after their path below src/ (two modules may hold files
# of the same name).
obj() { echo "$out/obj/$(echo "$1" | sed -e "s|^$src/||" -e "s|^$here/||" -e 's|/|_|g' -e 's|\.cpp$|.o|')"; }
# shellcheck disable=SC2086
for f in $lib; do echo "$f $(obj "$f")"; done >"$out/lib.list"
for t in $targets; do echo "$here/$t.cpp $out/obj/$t.o"; done >>"$out/lib.list"
xargs -P "$jobs" -L 1 sh -c "$CXX $flags $cflags -c \"\$0\" -o \"\$1\"" <"$out/lib.list"
rm -f "$out/liblarkspan_fuzz.a"
# shellcheck disable=SC2046
ar rcs "$out/liblarkspan_fuzz.a" $(for f in $lib; do obj "$f"; done)
for t in $targets; do
  # shellcheck disable=SC2086
  $CXX $flags "$out/obj/$t.o" "$out/liblarkspan_fuzz.a" $libs -lpthread -ldl -o "$out/$t"
done

# Seed corpora: the committed fixtures and a few hand-made inputs.
corpus="${FUZZ_CORPUS:-$here/corpus}"
python3 "$here/seeds.py" "$here/../tests/fixtures" "$corpus"
echo "built: $(for t in $targets; do printf '%s ' "$out/$t"; done)"
