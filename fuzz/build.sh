#!/bin/sh
# Builds the libFuzzer targets straight from the sources (no CMake), with
# AddressSanitizer and UndefinedBehaviorSanitizer, into fuzz/out/ (or the
# folder given as the first argument). Sources compile in parallel.
#   sh fuzz/build.sh [OUT]
#   fuzz/out/fragment_parser_fuzz -max_total_time=60 fuzz/corpus/fragment
#   fuzz/out/package_reader_fuzz  -max_total_time=60 fuzz/corpus/package
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../src"
out="${1:-$here/out}"
mkdir -p "$out"
CXX=${CXX:-clang++}
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DSPDLOG_FMT_EXTERNAL -DPCRE2_CODE_UNIT_WIDTH=8 -I$src"

lib="$src/larkspan/opc/namespaces.cpp $src/larkspan/opc/xml.cpp $src/larkspan/opc/fragment.cpp
  $src/larkspan/opc/descriptors.cpp $src/larkspan/opc/document_part.cpp $src/larkspan/opc/package.cpp
  $src/larkspan/opc/relationships.cpp
  $src/larkspan/common/regex.cpp $src/larkspan/common/unicode.cpp $src/larkspan/common/html.cpp $src/larkspan/common/escape.cpp
  $src/larkspan/common/logging.cpp $src/larkspan/common/crypto.cpp $src/larkspan/common/strings.cpp
  $src/larkspan/platform/paths.cpp $src/larkspan/platform/read_file.cpp"
# shellcheck disable=SC2086
cflags=$(pkg-config --cflags libxml-2.0 libzip libpcre2-8 libutf8proc openssl spdlog fmt)
libs=$(pkg-config --libs libxml-2.0 libzip libpcre2-8 libutf8proc openssl spdlog fmt)
mkdir -p "$out/obj"
jobs=$(nproc 2>/dev/null || echo 4)
# shellcheck disable=SC2086
printf '%s\n' $lib "$here/fragment_parser_fuzz.cpp" "$here/package_reader_fuzz.cpp" |
  xargs -P "$jobs" -I{} sh -c 'f="{}"; o="'"$out"'/obj/$(basename "$f" .cpp).o"; '"$CXX $flags $cflags"' -c "$f" -o "$o"'
objs=""
for f in $lib; do objs="$objs $out/obj/$(basename "$f" .cpp).o"; done
for t in fragment_parser_fuzz package_reader_fuzz; do
  # shellcheck disable=SC2086
  $CXX $flags "$out/obj/$t.o" $objs $libs -o "$out/$t"
done

# Seed corpora from the committed fixtures.
corpus="${FUZZ_CORPUS:-$here/corpus}"
mkdir -p "$corpus/fragment" "$corpus/package"
# Package seeds: a 0 byte then a whole file; a 1 byte then a main document part.
python3 - "$here/../tests/fixtures/docx" "$corpus/package" <<'PY'
import sys, zipfile, glob, os
src, dst = sys.argv[1], sys.argv[2]
for f in glob.glob(f"{src}/*.docx") + [f"{src}/pandoc_questions.flat.xml"]:
    base = os.path.basename(f)
    open(f"{dst}/file_{base}", "wb").write(b"\0" + open(f, "rb").read())
    if f.endswith(".docx"):
        z = zipfile.ZipFile(f)
        open(f"{dst}/doc_{base}", "wb").write(b"\1" + z.read("word/document.xml") + b"\0"
                                               + z.read("word/_rels/document.xml.rels"))
PY
python3 - "$here/../tests/fixtures/docx" "$corpus/fragment" <<'PY'
import sys, zipfile, re
src, dst = sys.argv[1], sys.argv[2]
n = 0
for name in ["pandoc_basic", "pandoc_questions", "libreoffice_html"]:
    doc = zipfile.ZipFile(f"{src}/{name}.docx").read("word/document.xml").decode()
    for m in re.finditer(r"<w:(p|tbl)\b.*?</w:\1>", doc, re.S):
        open(f"{dst}/{name}_{n}.xml", "w").write(m.group(0)); n += 1
PY
echo "built: $out/fragment_parser_fuzz $out/package_reader_fuzz"
