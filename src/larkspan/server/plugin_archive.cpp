// Plug-in archives: multipart reading, limits, checked extraction.
#include "larkspan/server/plugin_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "larkspan/common/errors.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/opc/package.h"
#include "larkspan/opc/relationships.h"
#include "larkspan/plugin/loader.h"
#include "larkspan/plugin/manifest.h"
#include "larkspan/plugin/route_choice.h"
#include "larkspan/plugin/version.h"
#include "larkspan/server/path_guard.h"
#include "larkspan/version.h"

namespace larkspan::server {

namespace fs = std::filesystem;

namespace {

// Builds the exception without throwing it, so call sites read "throw refused(...)" and the
// compiler sees that control ends there. It is for faults of the archive itself; failures on this
// machine, such as an unwritable folder, are thrown as std::runtime_error instead.
ArchiveRefused refused(const std::string& message) { return ArchiveRefused("INVALID_FILE", message); }

// An entry name as a refusal may show it: control characters as "?",
// bytes that are not UTF-8 as U+FFFD.
std::string printable_name(const std::string& name) {
  // Sanitizing comes first, so the loop works on valid UTF-8. It replaces ASCII bytes alone and
  // cannot split a multi-byte character: "a", newline, "b" is shown as "a?b".
  std::string out = unicode::sanitize_utf8(name);
  for (char& c : out)
    if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7f) c = '?';
  return out;
}

// Works on raw bytes, unlike has_control_character, which also looks for C1 characters in their
// UTF-8 form. A stored name need not be UTF-8, and in CP437 the bytes C2 80 are two ordinary
// symbols.
bool has_control_byte(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string trim_crlf(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// An entry name is taken only as it is: a name the docx unpacker would have
// to change (absolute, drive, "\", empty, "." or ".." segments, reserved
// characters, device names, trailing dots) is refused, not rewritten.
bool plain_entry_name(const std::string& name) {
  std::string body = name;
  // One trailing "/" marks a folder entry and is dropped: "a/b/" is checked as "a/b". A second one
  // stays and is refused below as an empty segment.
  if (!body.empty() && body.back() == '/') body.pop_back();
  if (body.empty() || body.find('\\') != std::string::npos || body.find(':') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = body.find('/', start);
    std::string seg = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A leading "/" also ends up here, since "/a" splits into "" and "a". A segment passes when
    // the media name cleaner would leave it exactly as it is.
    if (seg.empty() || seg == "." || seg == ".." || opc::safe_media_name(seg) != seg) return false;
    if (has_control_character(seg)) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Last comes the path cleaner's view of the whole name: if it would alter anything, the name is
  // refused, so what was checked is also what gets written.
  return opc::safe_entry_path(body).generic_string() == body;
}

// File type bits an archive made on a Unix system records for an entry
// (0 when it records none).
unsigned unix_type(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return 0;
  if (opsys != ZIP_OPSYS_UNIX) return 0;
  // Unix archivers keep the file mode in the upper 16 bits. For attributes 0xA1FF0000 the shift
  // gives 0xA1FF and the mask leaves 0xA000, a symbolic link.
  return (attr >> 16) & S_IFMT;
}

// Longest entry name segment (what file systems take as one name) and
// longest entry name, in bytes.
constexpr size_t kMaxEntrySegment = 255;
constexpr size_t kMaxEntryName = 1024;

bool entry_name_within_limits(const std::string& name) {
  if (name.size() > kMaxEntryName) return false;
  for (const auto& seg : str::split(name, "/"))
    if (seg.size() > kMaxEntrySegment) return false;
  return true;
}

// An entry's bytes, refused (400) when they cannot be read or are not as
// long as the archive declares them.
std::string read_entry(opc::ZipReader& zip, size_t i, const std::string& name, uint64_t declared) {
  std::string bytes;
  try {
    bytes = zip.read(i);  // checksum checked by the reader
  } catch (const std::exception& e) {
    throw refused("zip 条目 " + name + " 无法读取: " + e.what());
  }
  // The total size limit is worked out from declared sizes, so an entry that unpacks to another
  // length would make that sum meaningless.
  if (bytes.size() != declared) throw refused("zip 条目 " + name + " 的实际大小与声明不符");
  return bytes;
}

// One checked archive entry. Its position in the list equals its index in the ZIP file, which
// read_entry relies on; `size` is the declared size, and `name` keeps the trailing "/" of a
// folder.
struct Entry {
  std::string name;
  uint64_t size = 0;
  bool dir = false;
};

// Owns the staging folder and deletes it with its contents on scope exit, whether the install
// returned or threw. The error_code form keeps a failed removal from throwing out of the
// destructor.
struct StagingDir {
  fs::path path;
  ~StagingDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

fs::path make_staging(const fs::path& parent) {
  std::string tmpl = (parent / ".plugin-staging-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer with a terminating NUL.
  // The folder it makes is accessible to the current user alone.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("无法创建插件暂存目录: " + parent.string());
  return fs::path(buf.data());
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the test below also catches a write that fails at
  // the last moment, as on a full disk.
  out.close();
  if (!out) throw std::runtime_error("无法写入文件: " + path.string());
}

}  // namespace

// Returns the content of the first part that has "filename=" in its headers and is not empty, or
// nullopt when there is none. The data is cut at "--" plus the boundary; text before the first
// delimiter and plain form fields drop out because they lack a header block or a file name.
std::optional<std::string> parse_multipart_file(std::string_view data, std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  std::string delim = "--" + std::string(boundary);
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  for (;;) {
    size_t next = data.find(delim, pos);
    pieces.push_back(data.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + delim.size();
  }
  for (std::string_view piece : pieces) {
    if (piece.size() < 4) continue;
    size_t sep = piece.find("\r\n\r\n");
    if (sep == std::string_view::npos) continue;
    std::string headers = unicode::sanitize_utf8(piece.substr(0, sep));
    if (headers.find("filename=") == std::string::npos) continue;
    std::string content = trim_crlf(std::string(piece.substr(sep + 4)));
    if (str::ends_with(content, "--")) content.resize(content.size() - 2);
    content = trim_crlf(std::move(content));
    if (!content.empty()) return content;
  }
  return std::nullopt;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = content_type.substr(at + 9);
  size_t again = rest.find("boundary=");
  if (again != std::string_view::npos) rest = rest.substr(0, again);
  std::string b = str::trim_ascii(std::string(rest));
  // The boundary may be quoted: "abc" in quotes becomes abc. The result can be empty, which
  // parse_multipart_file answers with nullopt.
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return b;
}

// Turns manifest bytes in UTF-8, UTF-16 or UTF-32 into UTF-8 without a byte order mark. A mark
// decides the encoding; failing that, the position of zero bytes does, which works because JSON
// text starts with an ASCII character. Throws ValueError for text that cannot be decoded.
std::string json_text_as_utf8(std::string_view b) {
  auto u8 = [](std::string_view s) {
    if (!unicode::is_valid_utf8(s)) throw ValueError("manifest.json 不是有效的 UTF-8 文本");
    return std::string(s);
  };
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return u8(b.substr(3));
  int width = 0;
  bool big = false;
  size_t skip = 0;
  // The four-byte marks must be tried before the two-byte ones: FF FE 00 00 begins with FF FE and
  // would otherwise be taken for UTF-16. The zero patterns further down follow the same order.
  if (b.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) {
    width = 4, big = true, skip = 4;
  } else if (b.size() >= 4 && at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) {
    width = 4, big = false, skip = 4;
  } else if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
    width = 2, big = true, skip = 2;
  } else if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
    width = 2, big = false, skip = 2;
  } else if (b.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0) {
    width = 4, big = true;
  } else if (b.size() >= 4 && at(1) == 0 && at(2) == 0 && at(3) == 0) {
    width = 4, big = false;
  } else if (b.size() >= 2 && at(0) == 0) {
    width = 2, big = true;
  } else if (b.size() >= 2 && at(1) == 0) {
    // For example 7B 00 22 00, the start of {" in little-endian UTF-16: the second byte is zero,
    // but the third is not, so the 32-bit test above did not match.
    width = 2, big = false;
  } else {
    return u8(b);
  }
  std::string_view s = b.substr(skip);
  if (s.size() % width) throw ValueError("manifest.json 的文本编码无法解码");
  auto unit = [&](size_t i) {
    uint32_t v = 0;
    for (int k = 0; k < width; ++k) {
      // Bytes are gathered from the most significant down, so little-endian units are read
      // backwards: 7B 00 gives 00 first, then 7B, which makes 0x007B.
      uint32_t byte = static_cast<unsigned char>(s[i + (big ? k : width - 1 - k)]);
      v = (v << 8) | byte;
    }
    return v;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += width) {
    uint32_t cp = unit(i);
    if (width == 2 && cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= s.size()) throw ValueError("manifest.json 的文本编码无法解码");
      uint32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) throw ValueError("manifest.json 的文本编码无法解码");
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of 2 then passes over the low half. A half without its partner is refused.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      throw ValueError("manifest.json 的文本编码无法解码");
    }
    unicode::append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

// Takes the sum of the declared sizes and the size of the ZIP file on disk. Ten MB declared in a
// 100 KB file is a ratio of 102.4. With a file size of 0 the ratio test is skipped, as it would
// divide by zero.
void check_archive_limits(uint64_t declared_total, uint64_t file_size) {
  if (declared_total > kMaxUncompressed)
    throw refused(fmt::format("zip 包解压后大小 {:.1f} MB 超过限制（300 MB）", declared_total / 1048576.0));
  if (file_size > 0) {
    double ratio = static_cast<double>(declared_total) / static_cast<double>(file_size);
    if (ratio > kMaxCompressionRatio)
      throw refused(fmt::format("zip 包压缩比异常（{:.0f}:1），疑似 ZIP 炸弹，已拒绝", ratio));
  }
}

// Checks the archive, unpacks it into a staging folder, then swaps that folder into user_dir under
// the manifest's name, replacing an installed copy. `alias_holders` maps a root alias to the
// plug-in holding it. Throws ArchiveRefused for a refused archive; other exceptions pass through.
InstalledPlugin install_plugin_archive(const fs::path& zip_file, const fs::path& user_dir,
                                       const std::map<std::string, std::string>& alias_holders) {
  opc::ZipReader zip(zip_file);  // not a ZIP archive: ValueError
  int err = 0;
  // A second, read-only handle on the same file supplies the raw stored names and the external
  // attributes. zip_discard closes it without writing.
  zip_t* raw = zip_open(zip_file.c_str(), ZIP_RDONLY, &err);
  if (!raw) throw std::runtime_error("无法打开 zip 包");
  std::unique_ptr<zip_t, void (*)(zip_t*)> attrs(raw, [](zip_t* z) { zip_discard(z); });

  // Every entry is checked before anything is written.
  if (zip.size() > kMaxArchiveEntries)
    throw refused("zip 包条目过多（" + std::to_string(zip.size()) + " 个，上限 " +
                  std::to_string(kMaxArchiveEntries) + " 个）");
  std::vector<Entry> entries;
  std::set<std::string> folded;
  for (size_t i = 0; i < zip.size(); ++i) {
    Entry e{zip.name(i), zip.declared_size(i), false};
    e.dir = !e.name.empty() && e.name.back() == '/';
    if (!entry_name_within_limits(e.name))
      throw refused("zip 包含过长的条目名（每段至多 " + std::to_string(kMaxEntrySegment) + " 字节，全名至多 " +
                    std::to_string(kMaxEntryName) + " 字节）: " + unicode::sanitize_utf8(e.name.substr(0, 80)) + "…");
    if (!plain_entry_name(e.name)) throw refused("zip 包含不安全的条目名: " + printable_name(e.name));
    // A name without the UTF-8 flag is read as CP437, which shows control
    // bytes as symbols: the name as stored must hold none either.
    const char* stored = zip_get_name(attrs.get(), i, ZIP_FL_ENC_RAW);
    if (stored && has_control_byte(stored)) throw refused("zip 包含不安全的条目名: " + printable_name(stored));
    unsigned type = unix_type(attrs.get(), i);
    if (type != 0 && type != S_IFREG && type != S_IFDIR) throw refused("zip 包含链接或特殊文件: " + e.name);
    // Folded names without the trailing "/" must be unique: "Foo/" and "foo" collide, as do exact
    // repeats. Otherwise one entry could overwrite another where the file system ignores case.
    std::string key = unicode::ascii_lower(e.dir ? e.name.substr(0, e.name.size() - 1) : e.name);
    if (!folded.insert(key).second) throw refused("zip 包含仅大小写不同的重复条目: " + e.name);
    entries.push_back(std::move(e));
  }

  // The manifest: <top>/manifest.json, else manifest.json at the root.
  std::optional<size_t> manifest_at;
  std::optional<std::string> top;
  for (size_t i = 0; i < entries.size() && !manifest_at; ++i) {
    auto parts = str::split(entries[i].name, "/");
    // "demo/manifest.json" splits into "demo" and "manifest.json", so `top` becomes "demo". The
    // loop stops at the first such entry.
    if (parts.size() >= 2 && parts[1] == "manifest.json") manifest_at = i, top = parts[0];
  }
  std::string manifest_bytes;
  if (manifest_at) manifest_bytes = read_entry(zip, *manifest_at, entries[*manifest_at].name, entries[*manifest_at].size);
  // An empty manifest under a folder counts as not found. Both values are reset, since `top` left
  // set would make the later checks and the extraction expect a top folder.
  if (!manifest_at || manifest_bytes.empty()) {
    manifest_at.reset(), top.reset();
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].name.find('/') == std::string::npos && str::ends_with(entries[i].name, "manifest.json")) {
        manifest_at = i;
        break;
      }
    if (manifest_at) manifest_bytes = read_entry(zip, *manifest_at, entries[*manifest_at].name, entries[*manifest_at].size);
  }
  if (!manifest_at || manifest_bytes.empty()) throw refused("zip 包中未找到 manifest.json");
  Json manifest;
  try {
    std::string text = json_text_as_utf8(manifest_bytes);
    // The nesting depth is checked on the text, before the parser builds a tree from it. This
    // refusal and the ValueError of json_text_as_utf8 are not parse errors, so they pass the catch
    // below unchanged.
    if (!json_depth_within_limit(text)) throw refused("manifest.json 格式错误: " + json_too_deep_message());
    manifest = Json::parse(text);
  } catch (const Json::parse_error&) {
    throw refused("manifest.json 格式错误");
  }
  std::string name = manifest.is_object() && manifest.contains("name") && manifest["name"].is_string()
                         ? manifest["name"].get<std::string>()
                         : "";
  if (name.empty()) throw refused("manifest.json 缺少 name 字段");
  // Problems are collected rather than thrown one at a time, so the uploader sees them together in
  // a single message.
  std::vector<std::string> reasons;
  if (!plugin::is_valid_plugin_name(name)) reasons.push_back("目录名 '" + name + "' 不符合 snake_case 规范");
  if (plugin::is_reserved_plugin_name(name)) reasons.push_back(plugin::reserved_plugin_name_text(name));
  for (auto& r : plugin::validate_manifest(manifest, name)) reasons.push_back(r);
  if (!reasons.empty()) throw refused("manifest.json 校验失败: " + str::join(reasons, ", "));
  if (manifest.contains("root_aliases") && manifest["root_aliases"].is_array()) {
    for (const auto& a : manifest["root_aliases"]) {
      if (!a.is_string()) continue;
      auto held = alias_holders.find(a.get<std::string>());
      // An alias held under the same plug-in name is no conflict; without that test a plug-in
      // could not be installed over itself.
      if (held != alias_holders.end() && held->second != name)
        throw refused("根路径别名 '/" + held->first + "' 已被插件 '" + held->second + "' 使用");
    }
  }
  std::string required;
  if (manifest.contains("requires") && manifest["requires"].is_object() &&
      manifest["requires"].contains("larkspan") && manifest["requires"]["larkspan"].is_string())
    required = manifest["requires"]["larkspan"].get<std::string>();
  std::string current = kVersion;
  if (!required.empty() && !plugin::check_version_compat(required, current))
    throw refused("插件要求 larkspan " + required + "，当前版本 " + current);

  // One plug-in per archive: with a top folder, nothing may lie beside it,
  // and it may not be named after another installed plug-in.
  if (top) {
    for (const auto& e : entries)
      if (e.name != *top + "/" && !str::starts_with(e.name, *top + "/"))
        throw refused("zip 包只能包含一个顶层目录 '" + *top + "'，发现额外条目: " + e.name);
    std::error_code ec;
    // A top folder may differ from the manifest's name, as the files are installed under `name`
    // anyway. It is refused when a real folder of that name is already installed.
    if (*top != name && fs::is_directory(fs::symlink_status(user_dir / *top, ec)))
      throw refused("zip 包的顶层目录 '" + *top + "' 与已安装的插件同名，已拒绝");
  }

  uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  check_archive_limits(total, fs::file_size(zip_file));

  fs::create_directories(user_dir);
  // Staging sits beside user_dir rather than in it, so half-unpacked files do not appear among the
  // plug-ins, and the renames below normally stay on one file system.
  StagingDir staging{make_staging(user_dir.parent_path())};
  fs::path fresh = staging.path / "new";
  fs::create_directories(fresh);
  // Length of the prefix to cut, "/" included: top "demo" gives 5, so "demo/a/b.txt" becomes
  // "a/b.txt" and the entry "demo/" becomes empty and is skipped.
  size_t strip = top ? top->size() + 1 : 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    std::string rel = e.name.substr(std::min(strip, e.name.size()));
    if (rel.empty()) continue;
    fs::path target = fresh / rel;
    if (e.dir) {
      fs::create_directories(target);
      continue;
    }
    std::string bytes = read_entry(zip, i, e.name, e.size);
    // An archive need not list its folders, or may list them after their files, so the parent is
    // made here; an existing folder is no error.
    fs::create_directories(target.parent_path());
    write_file(target, bytes);
  }

  fs::path dest = user_dir / name;
  std::error_code ec;
  // symlink_status looks at the name itself, so a link counts as an old copy even if its target is
  // gone, and is moved aside like a folder.
  bool had_old = fs::exists(fs::symlink_status(dest, ec));
  fs::path old = staging.path / "old";
  // The old copy moves into staging first, because a rename cannot replace a folder that has files
  // in it. If the second rename fails, the old copy is moved back and the first error goes on to
  // the caller.
  if (had_old) fs::rename(dest, old);
  try {
    fs::rename(fresh, dest);
  } catch (...) {
    if (had_old) fs::rename(old, dest, ec);
    throw;
  }
  return InstalledPlugin{name, manifest};  // staging (with the old copy) goes here
}

// Looks at the entry file without running it and returns a message for the user when loading would
// fail, or nullopt when nothing was found. The checks go from existence to readability, encoding
// and content, and the first failure is reported.
std::optional<std::string> prevalidate_plugin_structure(const fs::path& plugin_dir, const std::string&) {
  fs::path entry = plugin_dir / plugin::kEntryFile;
  std::error_code ec;
  if (!fs::is_regular_file(entry, ec))
    return std::string("插件缺少入口文件 ") + plugin::kEntryFile + "，加载时将失败";
  std::ifstream in(entry, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the stream failed without end-of-file, which is what this
  // tells apart from an empty one.
  if (!in && !in.eof()) return std::string("无法读取入口文件 ") + plugin::kEntryFile + "，加载时将失败";
  if (!unicode::is_valid_utf8(text))
    return std::string("入口文件 ") + plugin::kEntryFile + " 不是 UTF-8 文本，加载时将失败";
  // Accepts forms such as "register = function(", "function register(" and "function M.register(".
  // The word boundary keeps "unregister" from matching. Being static, the pattern is compiled
  // once.
  static const Regex def(R"(\bregister\s*=\s*function\s*\(|\bfunction\s+(?:[A-Za-z_][A-Za-z0-9_]*[.:])?register\s*\()");
  if (!def.search(text)) return std::string("入口文件 ") + plugin::kEntryFile + " 中未找到 register(registry) 定义，加载时将失败";
  return std::nullopt;
}

}  // namespace larkspan::server
