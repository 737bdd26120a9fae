// Helpers shared by the opc tests: building small packages at test time,
// parsing bodies, running python3 as an independent oracle.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/xml.h"
#include "support/temp_dir.h"

namespace larkspan::opc::testutil {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

inline fs::path fixture(const std::string& name) {
  return fs::path(LARKSPAN_TEST_FIXTURES) / "docx" / name;
}

// The bytes of one entry of a ZIP archive; "" when the archive or the entry
// cannot be read.
inline std::string read_zip_entry(const std::string& path, const char* name) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return "";
  std::string out;
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, name, 0)) {
      out.resize(st.size);
      zip_fread(f, out.data(), st.size);
      zip_fclose(f);
    }
  }
  zip_close(z);
  return out;
}

// Writes a ZIP archive holding the entries (deflated), names taken as given.
inline void write_zip(const fs::path& path, const Entries& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << "zip_open " << err;
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_NE(src, nullptr);
    if (!name.empty() && name.back() == '/') {
      zip_source_free(src);
      ASSERT_GE(zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
    } else {
      ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << name;
    }
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

inline std::string w_document(const std::string& body_inner) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
         "<w:document xmlns:w=\"" + std::string(W_URI) + "\" xmlns:r=\"" + std::string(R_URI) +
         "\" xmlns:m=\"" + std::string(M_URI) + "\" xmlns:wp=\"" +
         std::string(OOXML_NAMESPACES[5].uri) + "\" xmlns:a=\"" + std::string(OOXML_NAMESPACES[6].uri) +
         "\" xmlns:pic=\"" + std::string(OOXML_NAMESPACES[7].uri) + "\" xmlns:mc=\"" +
         std::string(MC_URI) + "\" xmlns:v=\"" + std::string(OOXML_NAMESPACES[17].uri) +
         "\"><w:body>" + body_inner + "</w:body></w:document>";
}

inline const char* kContentTypes =
    "<?xml version=\"1.0\"?><Types "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";

inline std::string rels_xml(const std::string& inner) {
  return "<?xml version=\"1.0\"?><Relationships xmlns=\"" + std::string(PR_URI) + "\">" + inner +
         "</Relationships>";
}

// The three required entries of a package with this body.
inline Entries minimal_docx(const std::string& body_inner, const std::string& rels_inner = "") {
  return {{"[Content_Types].xml", kContentTypes},
          {"word/document.xml", w_document(body_inner)},
          {"word/_rels/document.xml.rels", rels_xml(rels_inner)}};
}

// Runs a shell command; returns its standard output and sets *status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// A .docx whose entry `big_name` inflates to `mib` MiB of zeros while the
// file stays small: one deflate block of 1 MiB of zeros, cut with a full
// flush, repeated. Built by python3 at test time (never committed).
inline void write_bomb_docx(const fs::path& path, int mib, const std::string& big_name,
                            bool honest_header = true) {
  fs::path script = path.parent_path() / "make_bomb.py";
  std::ofstream(script) << R"PY(
import struct, sys, zlib
out, mib, big, honest = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
small = [
  ("[Content_Types].xml", b'<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'),
  ("word/document.xml", ('<w:document xmlns:w="%s"><w:body><w:p/></w:body></w:document>' % W).encode()),
  ("word/_rels/document.xml.rels", b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="image" Target="media/a.png"/></Relationships>'),
  ("word/media/a.png", b"PNGDATA"),
]
co = zlib.compressobj(9, zlib.DEFLATED, -15)
zeros = bytes(1 << 20)
block = co.compress(zeros) + co.flush(zlib.Z_FULL_FLUSH)
final = zlib.compressobj(9, zlib.DEFLATED, -15).flush()
crc = 0
for _ in range(mib):
    crc = zlib.crc32(zeros, crc)
entries = []
for name, data in small:
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    entries.append((name, [c.compress(data) + c.flush()], zlib.crc32(data), len(data)))
entries.append((big, None, crc, mib << 20))
f = open(out, "wb")
central = b""
for name, chunks, crc, usize in entries:
    nb = name.encode()
    csize = sum(len(x) for x in chunks) if chunks else len(block) * mib + len(final)
    declared = usize if honest else 1000
    off = f.tell()
    f.write(struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 8, 0, 0, crc, csize, declared, len(nb), 0) + nb)
    if chunks:
        for x in chunks: f.write(x)
    else:
        for _ in range(mib): f.write(block)
        f.write(final)
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, 8, 0, 0, crc, csize, declared,
                           len(nb), 0, 0, 0, 0, 0, off) + nb
cd = f.tell()
f.write(central)
f.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(central), cd, 0))
f.close()
)PY";
  int status = 0;
  run("python3 '" + script.string() + "' '" + path.string() + "' " + std::to_string(mib) + " '" +
          big_name + "' " + (honest_header ? "1" : "0"),
      &status);
  ASSERT_EQ(status, 0);
}

// Number of entries in a folder (0 when it does not exist).
inline size_t entry_count(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Points the system temporary folder at a test-owned folder for one scope.
class TmpdirScope {
 public:
  TmpdirScope() : dir_("larkspan_opc_tmp_") {
    fs::create_directory(path());
    for (const char* name : kVars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, path().c_str(), 1);
    }
  }
  ~TmpdirScope() {
    for (size_t i = 0; i < 3; ++i) {
      if (saved_[i])
        ::setenv(kVars[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kVars[i]);
    }
  }
  // The temporary folder seen by the code under test; its parent (outer())
  // holds nothing else, so anything written beside it shows up there.
  fs::path path() const { return dir_.path() / "tmp"; }
  const fs::path& outer() const { return dir_.path(); }

 private:
  static constexpr const char* kVars[3] = {"TEMP", "TMP", "TMPDIR"};
  larkspan::test::TempDir dir_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace larkspan::opc::testutil
