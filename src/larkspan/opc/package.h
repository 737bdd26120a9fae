// The Word package reader: opens one .docx package for the length of one
// scoped use.
//
// Usage:
//   DocxExtractor reader(path);   // stores the path, touches nothing
//   reader.open();                // unpacks, parses, loads (see below)
//   ... get_body_children(), get_relationships(), get_all_media() ...
//   // leaving the scope (destructor) runs cleanup(): the temporary folder is
//   // removed; the parsed tree, relationships and media stay readable until
//   // the reader itself goes away.
//
// open():
//   - nothing at the path: FileNotFoundError "文件不存在: <path>", no folder made;
//   - makes a private folder "larkspan_opc_XXXXXX" in the system temporary folder
//     (mode 0700; a failure to make it is an OSError);
//   - finds the main part (main_document_part: "word/document.xml" unless
//     the package relationship names another), checks the archive
//     ("[Content_Types].xml", the main part and its relationship part beside
//     it must be listed) and unpacks every entry
//     into the folder. Entry names never leave it: absolute, drive-qualified,
//     empty, "." and ".." segments are dropped, "\" counts as a separator,
//     every segment is reduced by safe_media_name, and only regular files and
//     folders are written (never links). Inflated sizes are capped per entry
//     (DOCX_MAX_ENTRY_BYTES) and in total (DOCX_MAX_TOTAL_BYTES), checked
//     before anything is written and again while inflating.
//     Any failure here removes the folder and throws ValueError
//     "无法解压 docx 文件: <reason>";
//   - parses the main part (in pieces when it is large, tracked changes
//     accepted: see document_part.h; callers never change the elements they
//     are given; a Strict document is read with the transitional names,
//     namespaces.h) and its relationship part (XmlParseError passes
//     unchanged; the folder is removed first) and loads the regular files
//     directly in the main part's media folder (word/media; sub-folders
//     skipped; an unreadable file is logged and left out), and the list
//     definitions of the numbering and styles parts the main part's
//     relationships name (a part that is missing or does not parse is
//     logged and read as none).
// Nothing is written outside the private folder. A reader belongs to one
// thread; any number of readers may work at once.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/opc/document_part.h"
#include "larkspan/opc/list_numbering.h"
#include "larkspan/opc/relationships.h"
#include "larkspan/opc/xml.h"

struct zip;

namespace larkspan::opc {

// Caps on what one archive may inflate to.
inline constexpr uint64_t DOCX_MAX_ENTRY_BYTES = 256ull * 1024 * 1024;
inline constexpr uint64_t DOCX_MAX_TOTAL_BYTES = 512ull * 1024 * 1024;

// Read access to a ZIP archive with the caps above. Throws ValueError (with a
// Chinese reason) when the file is not a ZIP archive, an entry cannot be
// inflated or a cap is passed.
class ZipReader {
 public:
  explicit ZipReader(const std::filesystem::path& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  size_t size() const;                  // number of entries
  std::string name(size_t index) const; // entry name as listed
  std::optional<size_t> locate(std::string_view name) const;  // exact match
  // Declared inflated size of one entry.
  uint64_t declared_size(size_t index) const;
  // The inflated bytes of one entry (counted against both caps).
  std::string read(size_t index);

 private:
  struct zip* za_ = nullptr;
  uint64_t total_read_ = 0;
};

// The relative path an archive entry is unpacked under, or "" when nothing is
// left of it (see open() above).
std::filesystem::path safe_entry_path(std::string_view entry_name);

// The main document part of a package, as an entry name ("word/document.xml"):
// the target of the package relationship of type officeDocument in
// "_rels/.rels" (its Strict type name counts too), relative to the package
// root; "word/document.xml" when the package names none. Throws as
// ZipReader::read does.
std::string main_document_part(ZipReader& zip);
// The entry name a relationship target names: relative to `base_folder`
// ("word/") unless it begins with "/"; "/" and "\\" separate, "." segments
// drop, ".." goes up (never above the package); no leading "/".
std::string resolve_part_name(std::string_view base_folder, std::string_view target);
// "word/document2.xml" -> "word/" ("" for a part at the root).
std::string part_folder(std::string_view part);
// "word/document2.xml" -> "word/_rels/document2.xml.rels".
std::string part_relationships_name(std::string_view part);

struct Relationship {
  std::string target;  // Target as written
  std::string type;    // Type (the relationship-type URI)
  bool operator==(const Relationship&) const = default;
};
using RelationshipMap = OrderedMap<Relationship>;

class DocxExtractor {
 public:
  explicit DocxExtractor(std::filesystem::path docx_path);
  ~DocxExtractor();  // cleanup()
  DocxExtractor(const DocxExtractor&) = delete;
  DocxExtractor& operator=(const DocxExtractor&) = delete;

  // Entering the scoped use (see above). Opening again starts afresh.
  void open();
  // Removes the temporary folder (best effort); harmless when repeated.
  void cleanup();

  const std::filesystem::path& docx_path() const { return docx_path_; }
  const std::optional<std::filesystem::path>& temp_dir() const { return temp_dir_; }

  // The w:body element. Error "尚未调用 _extract()" before open(); ValueError
  // "document.xml 中未找到 <w:body>" when the document has none. (When the
  // part was read in pieces, its children live in the pieces' trees: use
  // get_body_children.)
  xmlNode* get_body_element() const;
  // All direct children of w:body in document order (w:sectPr included).
  std::vector<xmlNode*> get_body_children() const;
  // Copies; empty before open().
  RelationshipMap get_relationships() const { return rels_; }
  MediaMap get_all_media() const { return image_files_; }
  // The document's lists (list_numbering.h); empty before open().
  const ListNumbering& list_numbering() const { return list_numbering_; }
  // Hands the parsed tree over to the caller (the body's elements stay
  // valid as long as the returned tree); the reader has none afterwards.
  DocumentTree release_tree() { return std::move(tree_); }
  // Exact bare file name ("image1.png"); no value when absent.
  std::optional<std::string> get_media_file(const std::string& filename) const;

 private:
  void extract();
  void load_rels();
  void load_media();
  void load_numbering();

  std::filesystem::path docx_path_;
  std::string main_part_;
  std::optional<std::filesystem::path> temp_dir_;
  DocumentTree tree_;
  RelationshipMap rels_;
  MediaMap image_files_;
  ListNumbering list_numbering_;
};

// Plain text of a document: paragraph texts (non-empty ones) and
// "[表格: RxC]" for each table, joined by "\n". Failures of opening pass on.
std::string extract_document_text(const std::filesystem::path& docx_path);

}  // namespace larkspan::opc
