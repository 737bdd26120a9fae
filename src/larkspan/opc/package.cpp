/*
 * Turns a .docx archive into in-memory data: a parsed body, relationships, media bytes and list
 * definitions, from which plain text can also be drawn. ZipReader inflates entries under a running
 * size total; the extractor writes them to a temporary folder and reads the parts back from there.
 * Entry names and part names pass through the same path mapping, which is how a part named in a
 * relationship is found again on disk. The main part's name must be settled first, then its
 * relationships loaded, because the numbering lookup depends on both. A failure at any step of
 * opening removes the folder.
 */
#include "larkspan/opc/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/opc/descriptors.h"
#include "larkspan/opc/fragment.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/read_file.h"

namespace fs = std::filesystem;

namespace larkspan::opc {

namespace {

auto logger() { return logging::get_logger("larkspan.opc"); }

// Whole-number division rounds down, so 268435456 bytes prints as "256 MB" and anything under
// 1048576 as "0 MB".
std::string mb_text(uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

// An unreadable file becomes an OSError here. The numbering and media loaders catch it and carry
// on; for the main part and its relationships it ends the opening.
std::string read_whole_file(const fs::path& p) {
  auto data = platform::read_file(p);
  if (!data) throw OSError("无法读取文件: " + p.string());
  return std::move(*data);
}

// Writes a new regular file; refuses to follow a link or replace anything but
// a regular file.
void write_new_file(const fs::path& p, const std::string& bytes) {
  // O_TRUNC lets a later entry that maps to the same path replace the earlier one's content. Mode
  // 0600 keeps the file to the current user.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw OSError("无法写入文件 " + p.filename().string() + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from off until everything is
    // out; an interrupted call (EINTR) is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may itself change errno and so hide the real reason.
      int e = errno;
      ::close(fd);
      throw OSError("无法写入文件 " + p.filename().string() + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) throw OSError("无法写入文件 " + p.filename().string());
}

}  // namespace

// ---------------------------------------------------------------- ZipReader

ZipReader::ZipReader(const fs::path& path) {
  int err = 0;
  za_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za_) {
    if (err == ZIP_ER_NOZIP || err == ZIP_ER_INCONS) throw ValueError("文件不是有效的 ZIP 压缩包");
    zip_error_t ze;
    // With no archive handle to ask, the message has to be built from the bare error code. The
    // destructor does not run after a throwing constructor, but za_ is null here, so nothing is
    // left open.
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ValueError("无法打开 ZIP 压缩包: " + msg);
  }
}

ZipReader::~ZipReader() {
  // Closes the archive without writing anything back to it.
  if (za_) zip_discard(za_);
}

size_t ZipReader::size() const {
  zip_int64_t n = zip_get_num_entries(za_, 0);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

std::string ZipReader::name(size_t index) const {
  const char* n = zip_get_name(za_, index, 0);
  return n ? std::string(n) : std::string();
}

std::optional<size_t> ZipReader::locate(std::string_view name) const {
  zip_int64_t i = zip_name_locate(za_, std::string(name).c_str(), 0);
  if (i < 0) return std::nullopt;
  return static_cast<size_t>(i);
}

uint64_t ZipReader::declared_size(size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // An entry whose size is not recorded counts as 0 and passes the checks on declared sizes;
  // read() then measures the bytes that really come out.
  if (zip_stat_index(za_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
  return st.size;
}

std::string ZipReader::read(size_t index) {
  std::string entry = name(index);
  uint64_t declared = declared_size(index);
  if (declared > DOCX_MAX_ENTRY_BYTES)
    throw ValueError("压缩包条目 " + entry + " 解压后超过 " + mb_text(DOCX_MAX_ENTRY_BYTES));
  // total_read_ runs over the reader's whole life, so an entry read twice counts twice. For
  // example, with 400 MB already read, an entry declaring 120 MB is refused before it is opened,
  // as 520 exceeds 512. The sum cannot wrap, since both terms are already bounded.
  if (total_read_ + declared > DOCX_MAX_TOTAL_BYTES)
    throw ValueError("压缩包解压后总大小超过 " + mb_text(DOCX_MAX_TOTAL_BYTES));
  zip_file_t* f = zip_fopen_index(za_, index, 0);
  if (!f) throw ValueError("无法读取压缩包条目 " + entry + ": " + zip_strerror(za_));
  std::string out;
  // Bounded by the entry cap checked above, so a huge declared size cannot ask for more memory
  // than that.
  out.reserve(static_cast<size_t>(declared));
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string msg = zip_file_strerror(f);
      zip_fclose(f);
      throw ValueError("无法解压压缩包条目 " + entry + ": " + msg);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The declared size may be missing or untrue, so the real output is checked after each block;
    // it can pass a cap by at most one 64 KB buffer before the read stops.
    if (out.size() > DOCX_MAX_ENTRY_BYTES) {
      zip_fclose(f);
      throw ValueError("压缩包条目 " + entry + " 解压后超过 " + mb_text(DOCX_MAX_ENTRY_BYTES));
    }
    if (total_read_ + out.size() > DOCX_MAX_TOTAL_BYTES) {
      zip_fclose(f);
      throw ValueError("压缩包解压后总大小超过 " + mb_text(DOCX_MAX_TOTAL_BYTES));
    }
  }
  zip_fclose(f);
  // Added only on success; an entry that failed midway leaves the total as it was.
  total_read_ += out.size();
  return out;
}

// Unlike resolve_part_name, this skips ".." instead of going up a level: "a/../b" keeps both "a"
// and "b". A trailing separator yields an empty last segment, which is dropped, so a folder entry
// maps to the folder's own path.
fs::path safe_entry_path(std::string_view entry_name) {
  fs::path out;
  std::string seg;
  std::vector<std::string> parts;
  auto flush = [&] {
    parts.push_back(seg);
    seg.clear();
  };
  for (char c : entry_name) {
    if (c == '/' || c == '\\')
      flush();
    else
      seg += c;
  }
  flush();
  bool first = true;
  for (auto& p : parts) {
    // A drive prefix ("C:") on the first segment is dropped.
    if (first && p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
      p = p.substr(2);
    first = false;
    if (p.empty() || p == "." || p == "..") continue;
    std::string s = safe_media_name(p);
    if (s.empty()) continue;
    out /= s;
  }
  return out;
}

// ------------------------------------------------------- the main part

std::string resolve_part_name(std::string_view base_folder, std::string_view target) {
  // Works as a stack of segments. Base "word/" with target "../customXml/item1.xml" pushes "word",
  // pops it at "..", and gives "customXml/item1.xml". With target "/word/document.xml" the base is
  // not pushed, and the empty segment before the first slash is dropped.
  std::vector<std::string> parts;
  auto push = [&](std::string_view path) {
    std::string seg;
    auto flush = [&] {
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.push_back(seg);
      }
      seg.clear();
    };
    for (char c : path) {
      if (c == '/' || c == '\\') flush();
      else seg += c;
    }
    flush();
  };
  if (!target.starts_with('/')) push(base_folder);
  push(target);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string main_document_part(ZipReader& zip) {
  static constexpr std::string_view kFallback = "word/document.xml";
  auto idx = zip.locate("_rels/.rels");
  if (!idx) return std::string(kFallback);
  // Outside the try block: a failure to inflate this entry reaches the caller, while one that
  // inflates but does not parse falls back to the usual name.
  std::string text = zip.read(*idx);
  // Must come before the type comparison below, which knows only the transitional names.
  to_transitional_names(text);
  try {
    XmlDocument doc = XmlDocument::parse(text);
    for (xmlNode* rel : element_children(doc.root())) {
      if (!has_name(rel, PR_URI, "Relationship")) continue;
      std::string type = get_attr(rel, "Type").value_or("");
      if (type != std::string(R_URI) + "/officeDocument") continue;
      if (get_attr(rel, "TargetMode").value_or("") == "External") continue;
      std::string name = resolve_part_name("", get_attr(rel, "Target").value_or(""));
      // The first internal officeDocument relationship with a usable target wins; one that
      // resolves to nothing is passed over.
      if (!name.empty()) return name;
    }
  } catch (const XmlParseError& e) {
    logger()->warn("_rels/.rels 无法解析，按 {} 读取: {}", kFallback, e.what());
  }
  return std::string(kFallback);
}

// Keeps the trailing slash so that callers can append a file name directly, also for a part at the
// root, where the folder is "".
std::string part_folder(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string part_relationships_name(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return part_folder(part) + "_rels/" + std::string(file) + ".rels";
}

// ------------------------------------------------------------ DocxExtractor

DocxExtractor::DocxExtractor(fs::path docx_path) : docx_path_(std::move(docx_path)) {}

DocxExtractor::~DocxExtractor() { cleanup(); }

void DocxExtractor::open() {
  cleanup();  // a second open starts afresh instead of leaking the first folder
  rels_.clear();
  image_files_.clear();
  list_numbering_ = ListNumbering();
  try {
    extract();
  } catch (...) {
    cleanup();  // no folder is left behind, whatever failed
    throw;
  }
}

void DocxExtractor::extract() {
  std::error_code ec;
  if (!fs::exists(docx_path_, ec)) throw FileNotFoundError("文件不存在: " + docx_path_.string());

  std::string tmpl = (platform::temp_dir() / "larkspan_opc_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy of the
  // template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    throw OSError(std::string("无法创建临时目录: ") + std::strerror(errno));
  // Recorded at once, so that cleanup() can find the folder whatever fails from here on.
  temp_dir_ = fs::path(buf.data());
  const fs::path root = *temp_dir_;

  try {
    ZipReader zip(docx_path_);
    std::set<std::string> names;
    uint64_t declared_total = 0;
    for (size_t i = 0; i < zip.size(); ++i) {
      names.insert(zip.name(i));
      declared_total += zip.declared_size(i);
    }
    if (!names.count("[Content_Types].xml"))
      throw ValueError("不是有效的 Office Open XML 文件 (缺少 [Content_Types].xml)");
    // Reads "_rels/.rels" straight from the archive, before the size checks below; read() applies
    // its own caps to it.
    main_part_ = main_document_part(zip);
    for (const std::string& required : {main_part_, part_relationships_name(main_part_)})
      if (!names.count(required)) throw ValueError("损坏的 docx 文件: 缺少 " + required);
    for (size_t i = 0; i < zip.size(); ++i)
      if (zip.declared_size(i) > DOCX_MAX_ENTRY_BYTES)
        throw ValueError("压缩包条目 " + zip.name(i) + " 解压后超过 " + mb_text(DOCX_MAX_ENTRY_BYTES));
    // Comes after the per-entry check, which bounds every term of the sum: with entries of at most
    // 2^28 bytes, wrapping 64 bits would take 2^36 of them.
    if (declared_total > DOCX_MAX_TOTAL_BYTES)
      throw ValueError("压缩包解压后总大小超过 " + mb_text(DOCX_MAX_TOTAL_BYTES));
    for (size_t i = 0; i < zip.size(); ++i) {
      std::string entry = zip.name(i);
      fs::path rel = safe_entry_path(entry);
      if (rel.empty()) continue;
      fs::path target = root / rel;
      // Judged by the raw entry name, because the mapped path has lost its trailing separator.
      bool is_dir = !entry.empty() && (entry.back() == '/' || entry.back() == '\\');
      if (is_dir) {
        fs::create_directories(target);
        continue;
      }
      std::string bytes = zip.read(i);
      // An archive may list a file without listing its folders, so the parents are made here.
      fs::create_directories(target.parent_path());
      write_new_file(target, bytes);
    }
  } catch (const std::exception& e) {
    cleanup();
    throw ValueError(std::string("无法解压 docx 文件: ") + e.what());
  }

  // The name goes through the same mapping as at unpacking, so it leads to the file written for
  // that entry. Errors from here on keep their own type, and open() removes the folder.
  std::string document = read_whole_file(root / safe_entry_path(main_part_));
  // A Strict document reads with the transitional names of its vocabularies.
  if (to_transitional_names(document)) logger()->info("Strict Open XML 文档，按常规 .docx 读取");
  tree_ = parse_document_part(document);
  // Has to run before load_numbering, which looks up its parts in rels_.
  load_rels();
  load_media();
  load_numbering();
}

void DocxExtractor::load_numbering() {
  // The parts the main part's relationships name, else the usual names.
  auto part_of = [&](std::string_view kind, std::string_view usual) {
    const std::string type = std::string(R_URI) + "/" + std::string(kind);
    for (const auto& [id, rel] : rels_)
      if (rel.type == type) return resolve_part_name(part_folder(main_part_), rel.target);
    return part_folder(main_part_) + std::string(usual);
  };
  auto read = [&](const std::string& part) -> XmlDocument {
    fs::path p = *temp_dir_ / safe_entry_path(part);
    std::error_code ec;
    // symlink_status looks at the path itself rather than at a link's target. A part that is not
    // there gives an empty document without a log line; only a failed read or parse warns.
    if (part.empty() || !fs::is_regular_file(fs::symlink_status(p, ec))) return {};
    try {
      std::string text = read_whole_file(p);
      to_transitional_names(text);
      return XmlDocument::parse(text, {.huge = true, .read_only = true});
    } catch (const std::exception& e) {
      logger()->warn("{} 无法读取，按没有自动编号读取: {}", part, e.what());
      return {};
    }
  };
  XmlDocument numbering = read(part_of("numbering", "numbering.xml"));
  // Without numbering definitions the styles are not read at all, and the list stays as open()
  // reset it.
  if (!numbering) return;
  XmlDocument styles = read(part_of("styles", "styles.xml"));
  list_numbering_ = ListNumbering::from_parts(numbering.root(), styles ? styles.root() : nullptr);
}

void DocxExtractor::load_rels() {
  fs::path p = *temp_dir_ / safe_entry_path(part_relationships_name(main_part_));
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) {
    logger()->warn("relationships 文件不存在，跳过加载");
    return;
  }
  std::string text = read_whole_file(p);
  to_transitional_names(text);
  XmlDocument doc = XmlDocument::parse(text, {.huge = true});
  for (xmlNode* rel : element_children(doc.root())) {
    if (!has_name(rel, PR_URI, "Relationship")) continue;
    std::string id = get_attr(rel, "Id").value_or("");
    Relationship r{get_attr(rel, "Target").value_or(""), get_attr(rel, "Type").value_or("")};
    // Logged before r is moved into the map, after which its strings can no longer be relied on.
    logger()->debug("Relationship: {} → {} ({})", id, r.target, r.type);
    rels_.set(id, std::move(r));
  }
}

void DocxExtractor::load_media() {
  fs::path dir = *temp_dir_ / safe_entry_path(part_folder(main_part_) + "media");
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  // A listing error ends the loop through ec instead of throwing; the files read so far are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec))) continue;
    // The key is the name on disk, that is, after safe_media_name has reduced the archive's
    // spelling.
    std::string name = it->path().filename().string();
    try {
      image_files_.set(name, read_whole_file(it->path()));
    } catch (const std::exception& e) {
      logger()->warn("无法读取媒体文件 {}: {}", name, e.what());
    }
  }
}

// Runs from the destructor and from error handlers, so file system errors go to ec instead of
// being thrown. The path is forgotten even when removal fails, which makes a repeated call do
// nothing.
void DocxExtractor::cleanup() {
  if (!temp_dir_) return;
  std::error_code ec;
  if (fs::exists(*temp_dir_, ec)) {
    fs::remove_all(*temp_dir_, ec);
    logger()->debug("已清理临时目录: {}", temp_dir_->string());
  }
  temp_dir_.reset();
}

xmlNode* DocxExtractor::get_body_element() const {
  if (!tree_.document) throw Error("尚未调用 _extract()");
  xmlNode* body = first_child(tree_.document.root(), W_URI, "body");
  if (!body) throw ValueError("document.xml 中未找到 <w:body>");
  return body;
}

std::vector<xmlNode*> DocxExtractor::get_body_children() const {
  get_body_element();  // the same errors before open() and without a body
  return tree_.body_children();
}

std::optional<std::string> DocxExtractor::get_media_file(const std::string& filename) const {
  if (const std::string* b = image_files_.find(filename)) return *b;
  return std::nullopt;
}

std::string extract_document_text(const fs::path& docx_path) {
  DocxExtractor reader(docx_path);
  reader.open();
  std::string out;
  bool any = false;
  // The newline goes in front of every item but the first, so the text does not end with a
  // separator.
  auto add = [&](const std::string& s) {
    if (any) out += '\n';
    out += s;
    any = true;
  };
  for (xmlNode* e : reader.get_body_children()) {
    std::string tag = local_tag(e);
    if (tag == "p") {
      std::string t = detail::get_paragraph_text(e);
      // The marker becomes a single character, so the search goes on at at + 1, just past the new
      // line break. A paragraph holding only a marker becomes "\n", which is not empty and is
      // therefore kept.
      for (size_t at = t.find(detail::kLineBreakInText); at != std::string::npos; at = t.find(detail::kLineBreakInText, at + 1))
        t.replace(at, detail::kLineBreakInText.size(), "\n");
      if (!t.empty()) add(t);
    } else if (tag == "tbl") {
      add("[表格: " + detail::table_summary(e) + "]");
    }
  }
  return out;
}

}  // namespace larkspan::opc
