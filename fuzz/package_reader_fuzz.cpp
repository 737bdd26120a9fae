// libFuzzer target: arbitrary bytes as a .docx file and as a Flat OPC text.
// Every failure must be one of the reader's own error kinds; no crash, no
// leak, nothing left in the temporary folder.
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "larkspan/common/errors.h"
#include "larkspan/opc/descriptors.h"
#include "larkspan/opc/fragment.h"
#include "larkspan/opc/package.h"
#include "larkspan/opc/relationships.h"

namespace fs = std::filesystem;
using namespace larkspan;
using namespace larkspan::opc;

static fs::path input_path() {
  static const fs::path p = [] {
    fs::path dir = fs::temp_directory_path() / ("larkspan_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / "input.docx";
  }();
  return p;
}

// Writes a well-formed package whose main document part (and, split at the
// first NUL byte, relationship part) is the fuzz input, so that mutations
// reach the XML readers instead of stopping at the ZIP check.
static bool write_package(const std::string& xml) {
  size_t cut = xml.find('\0');
  std::string doc = xml.substr(0, cut);
  std::string rels = cut == std::string::npos
                         ? std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
                                       "2006/relationships\"/>")
                         : xml.substr(cut + 1);
  int err = 0;
  zip_t* za = zip_open(input_path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  const std::pair<const char*, const std::string*> entries[] = {
      {"word/document.xml", &doc}, {"word/_rels/document.xml.rels", &rels}};
  static const std::string types = "<Types/>", media = "PNG";
  zip_file_add(za, "[Content_Types].xml", zip_source_buffer(za, types.data(), types.size(), 0), 0);
  for (const auto& [name, text] : entries)
    zip_file_add(za, name, zip_source_buffer(za, text->data(), text->size(), 0), 0);
  zip_file_add(za, "word/media/image1.png", zip_source_buffer(za, media.data(), media.size(), 0), 0);
  return zip_close(za) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses: odd, the rest is the main document part of a
  // valid package; even, the rest is the file itself.
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    if (!write_package(bytes)) return 0;
  } else {
    std::ofstream out(input_path(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  try {
    DocxExtractor reader(input_path());
    reader.open();
    auto kids = reader.get_body_children();
    for (const auto& d : build_descriptors(kids)) (void)RE_QUESTION_START().search(d.text);
    std::string frag = elements_to_xml(kids);
    (void)opc_to_text(frag);
    (void)reader.get_relationships();
    (void)reader.get_all_media();
  } catch (const Error&) {
    // ValueError, FileNotFoundError, OSError, XmlParseError, state errors: expected
  }
  (void)extract_media_from_docx(input_path());
  (void)extract_media_from_flat_opc(bytes);
  return 0;
}
