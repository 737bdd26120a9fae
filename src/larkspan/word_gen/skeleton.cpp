/*
 * Turns a fragment of WordprocessingML body XML, with or without images, into a complete .docx.
 * The wrap functions rewrite the fragment's r: references, lay out a fixed set of parts in a
 * temporary folder, add the images, zip the folder and delete it whatever the outcome. Declaring a
 * footer or theme and injecting images work on either a package folder or a PackageParts in
 * memory, and both forms share the same text-editing helpers. Those helpers edit the relationships
 * and content types parts in place, so both parts have to exist before anything is declared or
 * injected.
 */
#include "larkspan/word_gen/skeleton.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/escape.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/opc/fragment.h"
#include "larkspan/word_gen/etree.h"
#include "larkspan/word_gen/fragments.h"
#include "larkspan/word_gen/safe_write.h"
#include "larkspan/word_gen/styles.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {

namespace {

// The namespace-level strings here are built at start-up in the order they are defined, and later
// ones concatenate earlier ones. A constant therefore has to stay below everything it uses; moving
// kRootRels above kDecl would read a string that is not yet constructed.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string kRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
const std::string kOfficeRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.word_gen"); }

// All three values are escaped for use in attributes. The double-quoted Id="..." form matters:
// declare_part_text searches for exactly that text to see whether an id is already declared.
std::string rel_line(const std::string& id, const std::string& type, const std::string& target) {
  return "  <Relationship Id=\"" + escaped(id, escape::kAttribute) + "\" Type=\"" +
         escaped(type, escape::kAttribute) + "\" Target=\"" + escaped(target, escape::kAttribute) + "\"/>";
}

// Inserts `block` in front of the last occurrence of `closing`; false when there is none.
bool insert_before_last(std::string& text, const std::string& closing, const std::string& block) {
  // Searching from the end finds the closing tag of the root element, so the block becomes the
  // root's last child. When the tag is missing the text stays untouched.
  size_t pos = text.rfind(closing);
  if (pos == std::string::npos) return false;
  text.insert(pos, block);
  return true;
}

// A fresh working folder in the system temporary folder.
fs::path make_work_dir(const std::string& prefix) {
  fs::path base = fs::temp_directory_path();
  for (int i = 0; i < 16; ++i) {
    fs::path p = base / (prefix + random_hex(6));
    std::error_code ec;
    // create_directory returns false both on an error and when the folder already exists, so
    // either case moves on to a new random name. The folder returned is thus one this call
    // created, which matters because the callers later delete it with everything in it.
    if (fs::create_directory(p, ec)) return p;
  }
  throw OSError("cannot create a working folder in " + base.string());
}

void remove_quietly(const fs::path& p) {
  // Errors go into `ec` and are ignored, so a failed clean-up neither turns a written document
  // into a failure nor hides the exception a caller is about to rethrow.
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Rewrites every r:<name>="value" attribute of the fragment text: a value the
// mapping knows becomes its new id; any other value is emptied, so a copied
// reference can never point at a fixed part or at another image.
std::string remap_rid_text(const std::string& xml, const std::map<std::string, std::string>& mapping) {
  // The lookbehind keeps a longer name that merely ends in "r:embed", such as "xr:embed", from
  // matching. Only the literal prefix r: and double-quoted values are recognised. The name and the
  // equals sign with its spacing are captured so that they can be put back unchanged.
  static const Regex attr(R"re((?<![\w:.-])(r:[A-Za-z]+)(\s*=\s*)"([^"]*)")re");
  return attr.sub_fn(
      [&](const Match& m) {
        std::string value = m.str(3);
        auto it = mapping.find(value);
        // With the mapping {rId5 -> rId8}, r:embed="rId5" becomes r:embed="rId8" and r:id="rId2"
        // becomes r:id="". Each attribute is replaced once in a single pass, so a new id that
        // equals some other old id is not mapped a second time.
        std::string out = value.empty() ? "" : (it != mapping.end() ? it->second : "");
        return m.str(1) + m.str(2) + "\"" + out + "\"";
      },
      xml);
}

}  // namespace

// Each Override names a part that write_skeleton_files writes, so the two lists have to change
// together. Image types without a Default here, such as bmp or svg, are added by declare_media
// when a file needs them.
const std::string kContentTypesXml =
    kDecl +
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
    "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
    "  <Default Extension=\"png\" ContentType=\"image/png\"/>\n"
    "  <Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>\n"
    "  <Default Extension=\"jpg\" ContentType=\"image/jpeg\"/>\n"
    "  <Default Extension=\"gif\" ContentType=\"image/gif\"/>\n"
    "  <Default Extension=\"emf\" ContentType=\"image/x-emf\"/>\n"
    "  <Default Extension=\"wmf\" ContentType=\"image/x-wmf\"/>\n"
    "  <Override PartName=\"/word/document.xml\"\n"
    "    ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>\n"
    "  <Override PartName=\"/word/styles.xml\"\n"
    "    ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>\n"
    "  <Override PartName=\"/word/numbering.xml\"\n"
    "    ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>\n"
    "  <Override PartName=\"/word/settings.xml\"\n"
    "    ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>\n"
    "  <Override PartName=\"/word/fontTable.xml\"\n"
    "    ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.fontTable+xml\"/>\n"
    "  <Override PartName=\"/word/webSettings.xml\"\n"
    "    ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.webSettings+xml\"/>\n"
    "</Types>\n";

const std::string kRootRels = kDecl + "<Relationships xmlns=\"" + kRelNs + "\">\n" +
                               rel_line("rId1", kOfficeRel + "officeDocument", "word/document.xml") + "\n" +
                               "</Relationships>\n";

// Targets are relative to the word folder, where the owning document.xml lies. The ids rId1 to
// rId5 are taken by these fixed parts, so ids handed out later must avoid them.
const std::string kDocRels = kDecl + "<Relationships xmlns=\"" + kRelNs + "\">\n" +
                              rel_line("rId1", kOfficeRel + "styles", "styles.xml") + "\n" +
                              rel_line("rId2", kOfficeRel + "numbering", "numbering.xml") + "\n" +
                              rel_line("rId3", kOfficeRel + "settings", "settings.xml") + "\n" +
                              rel_line("rId4", kOfficeRel + "fontTable", "fontTable.xml") + "\n" +
                              rel_line("rId5", kOfficeRel + "webSettings", "webSettings.xml") + "\n" +
                              "</Relationships>\n";

// Font sizes are in half-points, so 24 is 12 pt, 28 is 14 pt and 36 is 18 pt. Paragraph spacing is
// in twentieths of a point, and with lineRule auto a line value of 360 means 360/240, or one and a
// half lines. The headings are based on Normal and inherit whatever they do not set themselves.
const std::string kStylesXml =
    kDecl +
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
    "  <w:docDefaults>\n"
    "    <w:rPrDefault><w:rPr/></w:rPrDefault>\n"
    "    <w:pPrDefault><w:pPr/></w:pPrDefault>\n"
    "  </w:docDefaults>\n"
    "  <!-- Normal: body text of the paper -->\n"
    "  <w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">\n"
    "    <w:name w:val=\"Normal\"/>\n"
    "    <w:pPr><w:spacing w:before=\"100\" w:after=\"100\" w:line=\"360\" w:lineRule=\"auto\"/></w:pPr>\n"
    "    <w:rPr><w:rFonts w:ascii=\"宋体\" w:hAnsi=\"宋体\" w:eastAsia=\"宋体\" w:cs=\"Cambria Math\"/>"
    "<w:sz w:val=\"24\"/><w:szCs w:val=\"24\"/></w:rPr>\n"
    "  </w:style>\n"
    "  <!-- Heading1: paper title and end section titles -->\n"
    "  <w:style w:type=\"paragraph\" w:styleId=\"Heading1\">\n"
    "    <w:name w:val=\"heading 1\"/>\n"
    "    <w:basedOn w:val=\"Normal\"/>\n"
    "    <w:pPr><w:spacing w:before=\"240\" w:after=\"120\"/></w:pPr>\n"
    "    <w:rPr><w:rFonts w:ascii=\"SimHei\" w:eastAsia=\"黑体\"/><w:b/><w:bCs/>"
    "<w:sz w:val=\"36\"/><w:szCs w:val=\"36\"/></w:rPr>\n"
    "  </w:style>\n"
    "  <!-- Heading2: question type sections -->\n"
    "  <w:style w:type=\"paragraph\" w:styleId=\"Heading2\">\n"
    "    <w:name w:val=\"heading 2\"/>\n"
    "    <w:basedOn w:val=\"Normal\"/>\n"
    "    <w:pPr><w:spacing w:before=\"200\" w:after=\"100\"/></w:pPr>\n"
    "    <w:rPr><w:rFonts w:ascii=\"SimHei\" w:eastAsia=\"黑体\"/><w:b/><w:bCs/>"
    "<w:sz w:val=\"28\"/><w:szCs w:val=\"28\"/></w:rPr>\n"
    "  </w:style>\n"
    "</w:styles>\n";

// Paragraphs reach this list through numId 1, which points to the abstract definition 0. It has a
// single level, numbered "1.", "2." and so on.
const std::string kNumberingXml =
    kDecl +
    "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
    "  <w:abstractNum w:abstractNumId=\"0\">\n"
    "    <w:lvl w:ilvl=\"0\">\n"
    "      <w:start w:val=\"1\"/>\n"
    "      <w:numFmt w:val=\"decimal\"/>\n"
    "      <w:pStyle w:val=\"\"/>\n"
    "      <w:lvlText w:val=\"%1.\"/>\n"
    "      <w:lvlJc w:val=\"left\"/>\n"
    "    </w:lvl>\n"
    "  </w:abstractNum>\n"
    "  <w:num w:numId=\"1\">\n"
    "    <w:abstractNumId w:val=\"0\"/>\n"
    "  </w:num>\n"
    "</w:numbering>\n";

const std::string kSettingsXml =
    kDecl +
    "<w:settings xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"\n"
    "            xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\">\n"
    "  <w:defaultTabStop w:val=\"720\"/>\n"
    "  <w:characterSpacingControl w:val=\"doNotCompress\"/>\n"
    "  <w:savePreviewPicture w:val=\"false\"/>\n"
    "</w:settings>\n";

namespace {
// Builds one font table entry. The values are inserted without escaping, so they must already be
// valid inside an XML attribute; an empty `alt` leaves out the altName element altogether.
std::string font(const std::string& name, const std::string& alt, const std::string& charset,
                 const std::string& family, const std::string& panose) {
  std::string s = "  <w:font w:name=\"" + name + "\">";
  if (!alt.empty()) s += "<w:altName w:val=\"" + alt + "\"/>";
  s += "<w:panose1 w:val=\"" + panose + "\"/><w:charset w:val=\"" + charset + "\"/><w:family w:val=\"" +
       family + "\"/></w:font>\n";
  return s;
}
}  // namespace

// The fonts with a Chinese name carry their Latin name as the alternative, for example 宋体 with
// SimSun, so an application that knows the font under only one of the names can still match it.
const std::string kFontTableXml =
    kDecl +
    "<w:fonts xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"\n"
    "         xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\"\n"
    "         xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"\n"
    "         mc:Ignorable=\"w14\">\n" +
    font("Times New Roman", "", "00", "roman", "02020603050405020304") +
    font("Cambria Math", "", "00", "roman", "02040503050406030204") +
    font("Arial", "", "00", "swiss", "020B0604020202020204") +
    font("Consolas", "", "00", "modern", "020B0609020202040204") +
    font("SimSun", "", "86", "auto", "02010600030101010101") +
    font("宋体", "SimSun", "86", "auto", "02010600030101010101") +
    font("SimHei", "", "86", "auto", "02010609060101010101") +
    font("黑体", "SimHei", "86", "auto", "02010609060101010101") +
    font("KaiTi", "", "86", "auto", "02040602050405020104") +
    font("楷体", "KaiTi", "86", "auto", "02040602050405020104") +
    font("FangSong", "", "86", "auto", "02010609060101010101") +
    font("仿宋", "FangSong", "86", "auto", "02010609060101010101") +
    font("Microsoft YaHei", "", "86", "swiss", "020B0506020202020204") + "</w:fonts>\n";

const std::string kWebSettingsXml =
    kDecl +
    "<w:webSettings xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
    "  <w:encoding w:val=\"utf-8\"/>\n"
    "</w:webSettings>\n";

// {prefix} is a placeholder that footer_xml fills, so this text is not meant to be written out
// directly. PAGE and SECTIONPAGES are fields the word processor computes; the "1" inside each is
// only the stored result until it updates them. SECTIONPAGES counts the pages of the current
// section, not those of the whole document.
const std::string kFooterXml =
    kDecl +
    "<w:ftr xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
    "  <w:p>\n"
    "    <w:pPr><w:jc w:val=\"center\"/></w:pPr>\n"
    "    <w:r><w:rPr><w:rFonts w:eastAsia=\"宋体\"/><w:sz w:val=\"18\"/></w:rPr>"
    "<w:t xml:space=\"preserve\">{prefix}第 </w:t></w:r>\n"
    "    <w:fldSimple w:instr=\" PAGE \"><w:r><w:rPr><w:rFonts w:eastAsia=\"宋体\"/><w:sz w:val=\"18\"/></w:rPr>"
    "<w:t>1</w:t></w:r></w:fldSimple>\n"
    "    <w:r><w:rPr><w:rFonts w:eastAsia=\"宋体\"/><w:sz w:val=\"18\"/></w:rPr>"
    "<w:t xml:space=\"preserve\"> 页，共 </w:t></w:r>\n"
    "    <w:fldSimple w:instr=\" SECTIONPAGES \"><w:r><w:rPr><w:rFonts w:eastAsia=\"宋体\"/><w:sz w:val=\"18\"/>"
    "</w:rPr><w:t>1</w:t></w:r></w:fldSimple>\n"
    "    <w:r><w:rPr><w:rFonts w:eastAsia=\"宋体\"/><w:sz w:val=\"18\"/></w:rPr><w:t> 页</w:t></w:r>\n"
    "  </w:p>\n"
    "</w:ftr>\n";

const std::string kFooterRelType = kOfficeRel + "footer";
const std::string kFooterContentType = "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml";
const std::string kImageRelType = kOfficeRel + "image";
const std::string kThemeRelType = kOfficeRel + "theme";
const std::string kThemeContentType = "application/vnd.openxmlformats-officedocument.theme+xml";
// declare_part_text treats an id that is already present as declared, so this id has to stay out
// of use by other relationships for the theme to be added. It lies far above the fixed ids of
// kDocRels.
const std::string kThemeRid = "rId99";

// Keys are lower-case extensions without the dot, so callers have to lower-case an extension
// before looking it up.
const std::map<std::string, std::string>& media_content_types() {
  static const std::map<std::string, std::string> m = {
      {"png", "image/png"},   {"jpeg", "image/jpeg"},  {"jpg", "image/jpeg"},     {"jpe", "image/jpeg"},
      {"gif", "image/gif"},   {"bmp", "image/bmp"},    {"tiff", "image/tiff"},    {"tif", "image/tiff"},
      {"emf", "image/x-emf"}, {"wmf", "image/x-wmf"},  {"svg", "image/svg+xml"},  {"webp", "image/webp"},
      {"wdp", "image/vnd.ms-photo"},
  };
  return m;
}

// The prefix goes into the XML as it is, so text containing & or < must be escaped by the caller.
// An empty prefix leaves the line starting with 第.
std::string footer_xml(std::string_view prefix) { return str::replace_all(kFooterXml, "{prefix}", prefix); }

std::string read_text_file(const std::string& path) {
  // Binary mode keeps the bytes exactly as stored, with no newline translation on Windows. Any
  // failure to open is reported as a missing file, whatever its real cause.
  std::ifstream in(fs::path(path), std::ios::binary);
  if (!in) throw FileNotFoundError("[Errno 2] No such file or directory: '" + path + "'");
  std::ostringstream ss;
  // Streaming an empty file sets the fail bit of `ss`, but str() still returns an empty string, so
  // an empty file is not an error.
  ss << in.rdbuf();
  return ss.str();
}

void write_text_file(const std::string& path, std::string_view text) {
  std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
  if (!out) throw OSError("cannot write '" + path + "'");
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered bytes, so a full disk may show up only here. The stream is
  // checked after the close for that reason; a check before it could miss the loss.
  out.close();
  if (!out) throw OSError("cannot write '" + path + "'");
}

void detail::write_skeleton_files(const std::string& temp_dir, const std::string& document_xml) {
  fs::path root(temp_dir);
  // Output streams do not create folders, so these have to exist before the writes below. The
  // media folder is made even when there are no images, because inject_media_to_package writes
  // into it without creating it.
  fs::create_directories(root / "word" / "_rels");
  fs::create_directories(root / "word" / "media");
  fs::create_directories(root / "_rels");
  write_text_file((root / "[Content_Types].xml").string(), kContentTypesXml);
  write_text_file((root / "_rels" / ".rels").string(), kRootRels);
  write_text_file((root / "word" / "document.xml").string(), document_xml);
  write_text_file((root / "word" / "_rels" / "document.xml.rels").string(), kDocRels);
  // Styles are the one fixed part that depends on the document: define_missing_styles receives
  // both the base styles and the document text.
  write_text_file((root / "word" / "styles.xml").string(), define_missing_styles(kStylesXml, document_xml));
  write_text_file((root / "word" / "numbering.xml").string(), kNumberingXml);
  write_text_file((root / "word" / "settings.xml").string(), kSettingsXml);
  write_text_file((root / "word" / "fontTable.xml").string(), kFontTableXml);
  write_text_file((root / "word" / "webSettings.xml").string(), kWebSettingsXml);
}

namespace {
// Declares a part in the relationships and content types texts, each only
// when missing; true for each text changed.
std::pair<bool, bool> declare_part_text(std::string& rels, std::string& ct, const std::string& rid,
                                        const std::string& type, const std::string& target,
                                        const std::string& part_name, const std::string& content_type) {
  bool rels_changed = false, ct_changed = false;
  // The closing quote is part of the search, so looking for rId1 does not match rId10. Only the id
  // is compared: an entry with the same id but another target counts as declared and is left
  // alone.
  if (!str::contains(rels, "Id=\"" + rid + "\"")) {
    rels_changed = insert_before_last(rels, "</Relationships>", rel_line(rid, type, target) + "\n");
  }
  // The two checks are independent, so a package that has only one of the two declarations gets
  // just the other. Declaring the same part twice changes nothing the second time.
  if (!str::contains(ct, part_name)) {
    std::string line = "  <Override PartName=\"" + escaped(part_name, escape::kAttribute) + "\" ContentType=\"" +
                       escaped(content_type, escape::kAttribute) + "\"/>\n";
    ct_changed = insert_before_last(ct, "</Types>", line);
  }
  return {rels_changed, ct_changed};
}

const char kRelsPart[] = "word/_rels/document.xml.rels";
const char kTypesPart[] = "[Content_Types].xml";

void declare_part(const std::string& temp_dir, const std::string& rid, const std::string& type,
                  const std::string& target, const std::string& part_name, const std::string& content_type) {
  // Both texts are read before either is written, so a missing part raises an error while the
  // folder is still unchanged. A file whose text did not change is not rewritten.
  fs::path root(temp_dir);
  std::string rels_path = (root / kRelsPart).string();
  std::string rels = read_text_file(rels_path);
  std::string ct_path = (root / kTypesPart).string();
  std::string ct = read_text_file(ct_path);
  auto [rels_changed, ct_changed] = declare_part_text(rels, ct, rid, type, target, part_name, content_type);
  if (rels_changed) write_text_file(rels_path, rels);
  if (ct_changed) write_text_file(ct_path, ct);
}

// The relationships and content types texts of a package in memory.
std::pair<std::string&, std::string&> declaration_texts(PackageParts& parts) {
  // text() gives nullptr for a borrowed part as well as for a missing one, so both parts must be
  // owned by the package. The references returned point into its storage and hold only until a
  // part is added or the package is cleared.
  std::string* rels = parts.text(kRelsPart);
  std::string* ct = parts.text(kTypesPart);
  if (!rels) throw FileNotFoundError(std::string("package lacks ") + kRelsPart);
  if (!ct) throw FileNotFoundError(std::string("package lacks ") + kTypesPart);
  return {*rels, *ct};
}

void declare_part(PackageParts& parts, const std::string& rid, const std::string& type, const std::string& target,
                  const std::string& part_name, const std::string& content_type) {
  // The pair holds references, so `rels` and `ct` name the package's own strings and the edits
  // land there directly. The change flags are not needed because nothing has to be written back.
  auto [rels, ct] = declaration_texts(parts);
  declare_part_text(rels, ct, rid, type, target, part_name, content_type);
}
}  // namespace

// The relationship target is relative to the word folder, while the content type needs the part's
// absolute name: "footer1.xml" is declared as the target "footer1.xml" and the part
// "/word/footer1.xml". The footer's own text is not written here.
void detail::declare_footer_part(const std::string& temp_dir, const std::string& rid, const std::string& filename) {
  declare_part(temp_dir, rid, kFooterRelType, filename, "/word/" + filename, kFooterContentType);
}

void detail::declare_footer_part(PackageParts& parts, const std::string& rid, const std::string& filename) {
  declare_part(parts, rid, kFooterRelType, filename, "/word/" + filename, kFooterContentType);
}

// Adds only the declarations; word/theme/theme1.xml itself has to be put into the package by the
// caller.
void declare_theme_part(const std::string& temp_dir) {
  declare_part(temp_dir, kThemeRid, kThemeRelType, "theme/theme1.xml", "/word/theme/theme1.xml",
               kThemeContentType);
}

void declare_theme_part(PackageParts& parts) {
  declare_part(parts, kThemeRid, kThemeRelType, "theme/theme1.xml", "/word/theme/theme1.xml", kThemeContentType);
}

// Keeps a simple name and replaces any other, so the result has no folder, space or non-ASCII
// character and exactly one dot. For index 3, "C:\pics\fig 1.PNG" is cut to "fig 1.PNG", whose
// space makes it "image3.PNG". "photo" has no extension and becomes "image3.bin".
std::string safe_media_name(std::string_view file_name, size_t index) {
  std::string_view base = file_name;
  // Both separators are cut on every platform, because a name may come from a document made on
  // another system.
  size_t cut = base.find_last_of("/\\");
  if (cut != std::string_view::npos) base = base.substr(cut + 1);
  // The ranges are spelled out rather than left to isalnum, whose result depends on the locale. An
  // empty string is not plain, which rejects names such as ".png" or "photo.".
  auto plain = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return false;
    }
    return true;
  };
  // Only the last dot separates the extension, so "a.b.png" has the stem "a.b"; its dot is not
  // plain and the image is renamed.
  size_t dot = base.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : base.substr(dot + 1);
  bool ext_ok = plain(ext) && ext.size() <= 10;
  if (plain(stem) && ext_ok && base.size() <= 120) return std::string(base);
  return "image" + std::to_string(index) + "." + (ext_ok ? std::string(ext) : std::string("bin"));
}

namespace {

// The part names the images of `media_map` are stored under (id -> name).
std::vector<std::pair<std::string, std::string>> place_media(const MediaMap& media_map) {
  // Names are compared without case because part names in a package are case-insensitive, and so
  // are common file systems: "Fig.png" and "fig.PNG" would otherwise overwrite each other.
  std::set<std::string> taken;  // lower-cased
  std::vector<std::pair<std::string, std::string>> placed;
  size_t index = 0;
  for (const auto& [rid, entry] : media_map) {
    // The index counts every image, not just the renamed ones, so generated names can have gaps:
    // if only the third image needs a new name, it becomes image3.
    ++index;
    std::string name = safe_media_name(entry.first, index);
    if (taken.count(str::to_lower_ascii(name))) {
      size_t dot = name.rfind('.');
      bool all_dots = dot != std::string::npos && name.find_first_not_of('.') >= dot;
      std::string stem = (dot == std::string::npos || all_dots) ? name : name.substr(0, dot);
      std::string ext = (dot == std::string::npos || all_dots) ? "" : name.substr(dot);
      // Tries _1, _2 and so on before the extension until a name is free. If "a.png" is taken, a
      // second "A.PNG" becomes "A_1.PNG" and a third "a.png" becomes "a_2.png", as "a_1.png" is
      // taken when case is ignored.
      for (int n = 1;; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + ext;
        if (!taken.count(str::to_lower_ascii(candidate))) {
          name = candidate;
          break;
        }
      }
    }
    taken.insert(str::to_lower_ascii(name));
    placed.emplace_back(rid, name);
  }
  return placed;
}

// Adds the images' relationships, and a default content type for each
// extension among `media_names` (every file in word/media) not yet declared.
void declare_media(std::string& rels, std::string& ct, const std::vector<std::pair<std::string, std::string>>& placed,
                   const std::vector<std::string>& media_names) {
  // Relationships are added without checking for existing ids, so the ids in `placed` must be new
  // to the package. Callers return early when there are no images, so the block is never just an
  // empty line.
  std::string block;
  for (size_t i = 0; i < placed.size(); ++i) {
    if (i) block += "\n";
    block += rel_line(placed[i].first, kImageRelType, "media/" + placed[i].second);
  }
  block += "\n";
  insert_before_last(rels, "</Relationships>", block);

  static const Regex ext_re(R"re(Extension="([^"]+)")re");
  std::set<std::string> declared;
  // Declared extensions are collected in lower case, so "PNG" counts as covered by the Default for
  // "png".
  for (const auto& m : ext_re.find_all(ct)) declared.insert(str::to_lower_ascii(m.group(1)));
  std::vector<std::string> lines;
  for (const std::string& fname : media_names) {
    size_t dot = fname.rfind('.');
    // Skips names that have no usable extension: no dot, only a leading dot, or a dot at the end.
    if (dot == std::string::npos || dot == 0 || dot + 1 == fname.size()) continue;
    std::string ext = fname.substr(dot + 1);
    std::string lower = str::to_lower_ascii(ext);
    if (declared.count(lower)) continue;
    auto it = media_content_types().find(lower);
    // An extension missing from the table is declared as image/jpeg, which includes the "bin" that
    // safe_media_name gives to images without a usable extension.
    std::string type = it != media_content_types().end() ? it->second : "image/jpeg";
    lines.push_back("  <Default Extension=\"" + escaped(ext, escape::kAttribute) + "\" ContentType=\"" +
                    escaped(type, escape::kAttribute) + "\"/>");
    // Recorded at once, since a package may declare an extension only once. With a.bmp, b.BMP and
    // c.png on top of the skeleton's types, a.bmp adds one line, b.BMP finds bmp declared and
    // c.png was covered from the start.
    declared.insert(lower);
  }
  if (!lines.empty()) insert_before_last(ct, "</Types>", str::join(lines, "\n") + "\n");
}

}  // namespace

void detail::inject_media_to_package(const std::string& temp_dir, const MediaMap& media_map) {
  if (media_map.empty()) return;
  fs::path root(temp_dir);
  fs::path media_dir = root / "word" / "media";
  const auto placed = place_media(media_map);
  for (const auto& [rid, name] : placed) {
    // The lookup cannot fail, as place_media took the ids from this same map. The reference avoids
    // copying the image bytes.
    const std::string& bytes = media_map.find(rid)->second;
    std::ofstream out(media_dir / name, std::ios::binary | std::ios::trunc);
    if (!out) throw OSError("cannot write '" + (media_dir / name).string() + "'");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw OSError("cannot write '" + (media_dir / name).string() + "'");
  }
  // The folder is listed after the new images are written, so the content types cover these as
  // well as the files that were there before.
  std::vector<std::string> media_names;
  std::error_code ec;
  if (fs::is_directory(media_dir, ec)) {
    for (const auto& f : fs::directory_iterator(media_dir)) {
      if (f.is_regular_file()) media_names.push_back(f.path().filename().string());
    }
  }
  std::string rels_path = (root / kRelsPart).string();
  std::string ct_path = (root / kTypesPart).string();
  std::string rels = read_text_file(rels_path);
  std::string ct = read_text_file(ct_path);
  declare_media(rels, ct, placed, media_names);
  write_text_file(rels_path, rels);
  write_text_file(ct_path, ct);
}

void detail::inject_media_to_package(PackageParts& parts, const MediaMap& media_map) {
  if (media_map.empty()) return;
  const auto placed = place_media(media_map);
  // The images are borrowed, not copied, so `media_map` has to stay alive and unchanged until the
  // archive has been written.
  for (const auto& [rid, name] : placed) parts.borrow("word/media/" + name, media_map.find(rid)->second);
  std::vector<std::string> media_names;
  for (const auto& part : parts.parts()) {
    // 11 is the length of "word/media/". Names with a further slash lie in a subfolder and are
    // left out, which matches the non-recursive listing of the folder form.
    if (str::starts_with(part.name, "word/media/") && part.name.find('/', 11) == std::string::npos) {
      media_names.push_back(part.name.substr(11));
    }
  }
  // Taken only after all images are added: borrow may grow the vector of parts and move them,
  // which would leave earlier references dangling.
  auto [rels, ct] = declaration_texts(parts);
  declare_media(rels, ct, placed, media_names);
}

std::string wrap_xml_in_docx(const std::string& xml_content, const std::string& output_path) {
  fs::path dir = make_work_dir("lp_xml2docx_");
  try {
    // Without images no reference in the fragment has a target, so the empty mapping blanks every
    // r: attribute value.
    detail::write_skeleton_files(dir.string(), detail::make_document_xml(remap_rid_text(xml_content, {})));
    // The path returned can differ from `output_path` when the target is locked and a fallback
    // name is used, so callers should go on with the returned one.
    auto [path, fallback] = detail::safe_write_zip(dir.string(), output_path);
    (void)fallback;
    log()->info("wrap_xml_in_docx: generated {} ({} bytes of body XML)", output_path, xml_content.size());
    remove_quietly(dir);
    return path;
  } catch (...) {
    remove_quietly(dir);
    throw;
  }
}

std::string wrap_xml_in_docx_with_media(const std::string& xml_content, const std::string& output_path,
                                        const MediaMap& media_map) {
  if (media_map.empty()) return wrap_xml_in_docx(xml_content, output_path);
  std::vector<std::string> ids;
  // An image used several times appears several times among the ids. The set keeps the first
  // occurrence, so each image gets one new id and is stored once.
  std::set<std::string> seen;
  for (std::string& id : opc::fragment_relationship_ids(xml_content))
    if (seen.insert(id).second) ids.push_back(std::move(id));
  std::map<std::string, std::string> mapping;
  MediaMap placed;
  // Numbering starts above rId1 to rId5 of kDocRels, so an image id cannot collide with a fixed
  // part.
  int counter = 8;
  for (const auto& id : ids) {
    const MediaEntry* entry = media_map.find(id);
    // An id without an image gets no mapping and uses up no number. If the fragment refers to
    // rId5, rId12 and rId20 and the map lacks rId12, then rId5 becomes rId8, rId20 becomes rId9
    // and references to rId12 are emptied. Images the fragment does not mention are not packed.
    if (!entry) continue;
    std::string new_id = "rId" + std::to_string(counter++);
    mapping[id] = new_id;
    placed.set(new_id, *entry);
  }
  std::string rewritten = remap_rid_text(xml_content, mapping);
  fs::path dir = make_work_dir("lp_xml2docx_");
  try {
    // The order is fixed: the injection needs the media folder and the two declaration files from
    // the skeleton, and the archive has to be made after both.
    detail::write_skeleton_files(dir.string(), detail::make_document_xml(rewritten));
    detail::inject_media_to_package(dir.string(), placed);
    auto [path, fallback] = detail::safe_write_zip(dir.string(), output_path);
    (void)fallback;
    log()->info("wrap_xml_in_docx_with_media: generated {} ({} images remapped)", output_path, placed.size());
    remove_quietly(dir);
    return path;
  } catch (...) {
    // The folder is removed on failure too, and the original exception then goes on to the caller
    // unchanged.
    remove_quietly(dir);
    throw;
  }
}

}  // namespace larkspan::word_gen
