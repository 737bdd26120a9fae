"""Seeds the fuzz corpora from the committed fixture documents, plus a few
small hand-made inputs for the readers no fixture feeds directly.

    python3 fuzz/seeds.py tests/fixtures fuzz/corpus
"""
import glob
import io
import os
import re
import sys
import zipfile

fixtures, corpus = sys.argv[1], sys.argv[2]
docx = os.path.join(fixtures, "docx")
documents = sorted(glob.glob(f"{docx}/*.docx") + glob.glob(f"{fixtures}/math/*.docx")
                   + glob.glob(f"{fixtures}/import/*.docx"))


def seed(kind, name, data):
    os.makedirs(os.path.join(corpus, kind), exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(corpus, kind, name), "wb") as f:
        f.write(data)


def main_part(path):
    # The main document part is the one the package relationships name (a
    # fixture may give it another name than word/document.xml).
    z = zipfile.ZipFile(path)
    rels = z.read("_rels/.rels").decode("utf-8")
    m = re.search(r'<Relationship\b[^>]*Type="[^"]*/officeDocument"[^>]*/?>', rels)
    target = re.search(r'Target="([^"]*)"', m.group(0)).group(1) if m else "word/document.xml"
    return z.read(target.lstrip("/")).decode("utf-8")


# Package reader: a 0 byte then a whole file; a 1 byte then a main document part.
for f in glob.glob(f"{docx}/*.docx") + [f"{docx}/pandoc_questions.flat.xml"]:
    base = os.path.basename(f)
    seed("package", f"file_{base}", b"\0" + open(f, "rb").read())
    if f.endswith(".docx"):
        z = zipfile.ZipFile(f)
        seed("package", f"doc_{base}", b"\1" + z.read("word/document.xml") + b"\0"
             + z.read("word/_rels/document.xml.rels"))

# Fragment reader: each paragraph and table of three documents.
n = 0
for name in ["pandoc_basic", "pandoc_questions", "libreoffice_html"]:
    for m in re.finditer(r"<w:(p|tbl)\b.*?</w:\1>", main_part(f"{docx}/{name}.docx"), re.S):
        seed("fragment", f"{name}_{n}.xml", m.group(0))
        n += 1

# Office Math: every formula of the documents, inline (0) and display (1).
n = 0
for path in documents:
    for m in re.finditer(r"<m:(oMath|oMathPara)\b.*?</m:\1>", main_part(path), re.S):
        seed("omml", f"math_{n}", bytes([n % 2]) + m.group(0).encode("utf-8"))
        n += 1

# Tag lines: every paragraph that holds an answer or analysis tag, with the
# text before the tag dropped (0) and kept (1).
n = 0
for path in documents:
    for m in re.finditer(r"<w:p\b(?:(?!</w:p>).)*?【(?:答案|解析)(?:(?!</w:p>).)*</w:p>", main_part(path), re.S):
        seed("tag_line", f"line_{n}", bytes([n % 2]) + m.group(0).encode("utf-8"))
        n += 1
for i, p in enumerate([
    "<w:p><w:r><w:t>(1)【答案】甲</w:t></w:r></w:p>",
    "<w:p><w:r><w:t>【解</w:t></w:r><w:r><w:t>析】</w:t></w:r><w:r><w:t xml:space=\"preserve\">  由</w:t></w:r>"
    "<m:oMath><m:r><m:t>x=2</m:t></m:r></m:oMath><w:r><w:t>可得。</w:t></w:r></w:p>",
]):
    seed("tag_line", f"hand_{i}", bytes([1]) + p.encode("utf-8"))

# Request bodies as routes receive them.
for i, body in enumerate([
    '{"db_path": "/tmp/a.lqbx", "question_ids": [1, 2, 3], "options": {"output_dir": "/tmp/out"}}',
    '{"items": [{"stem_opc": "<w:p/>", "difficulty": 0.5, "paths": ["a", "b\\u0001"]}], "count": "abc"}',
    '[{"path": null}, {"x_dir": 1e308}, -0.0, true, "\\ud83d\\ude00"]',
    '{"name": "\u8bd5\u5377", "n": 18446744073709551615, "m": -9223372036854775808}',
]):
    seed("json", f"body_{i}", body)
seed("json", "utf16", b"\xff\xfe" + '{"path": "/tmp/\u9898"}'.encode("utf-16-le"))

# Plug-in archives: 1 then NUL-separated entry names and contents; 0 then a
# whole archive file.
code = "return {register = function(registry) end}"
manifest = '{"name": "demo", "version": "2.0.0", "requires": {"larkspan": ">=0.1"}}'
entries = [
    [("demo/", ""), ("demo/manifest.json", manifest), ("demo/__init__.lua", code), ("demo/lib/x.lua", "x")],
    [("manifest.json", manifest), ("__init__.lua", code)],
    [("demo/manifest.json", "\ufeff" + manifest), ("demo/../evil.lua", code)],
]
for i, items in enumerate(entries):
    seed("plugin_archive", f"entries_{i}", b"\1" + b"\0".join(
        f.encode("utf-8") for pair in items for f in pair))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in items:
            z.writestr(name, data)
    seed("plugin_archive", f"file_{i}", b"\0" + buf.getvalue())
