// The bridge's file methods.
#include "larkspan/gui/file_methods.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "larkspan/common/crypto.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/bank_copy.h"
#include "larkspan/db/file_head.h"
#include "larkspan/platform/process.h"

namespace fs = std::filesystem;

namespace larkspan::gui {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.gui"); }

fs::path to_path(const std::string& s) { return fs::path(s); }

// The error_code overload turns a lookup failure into "not a regular file" instead of an
// exception. read_text_file and copy_file call this outside their try blocks, so a throw here
// would escape them. A link to a regular file passes, because is_regular_file follows links.
bool is_regular(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(to_path(p), ec);
}

// A database is never opened here with ordinary file functions: this
// program holds the configuration database, and closing a descriptor of its
// own would drop the locks of its connections (db/file_head.h). False (and
// logged) for a path SQLite's header marks as a database.
bool not_a_database(const char* method, const fs::path& p) {
  if (!db::is_sqlite_file(p)) return true;
  log()->error("{}: 数据库文件不能用文件方法读写: {}", method, p.string());
  return false;
}

// read_text_file runs not_a_database first, because the stream closes its descriptor on return. An
// empty file gives an empty string: inserting an empty buffer only sets the fail bit of `ss`, and
// str() still works.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + p.string() + "'");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decides between UTF-8 and GBK for read_text_file. The lead byte gives the length, 0x7F >> len
// keeps its payload bits, and each continuation byte adds six more. For C3 A9, len is 2, 0xC3 &
// 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9. A sequence cut off by the end of the text fails.
bool valid_utf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (!len || i + len > n) return false;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-formed bit patterns can still be invalid: overlong forms, surrogates and values above
    // 0x10FFFF. C0 80, for instance, decodes to 0 with len 2 and is refused because 0 is below
    // 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string gbk_to_utf8(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("GBK 解码器不可用");
  // A two-byte GBK character usually becomes three UTF-8 bytes, so twice the input plus 16 is
  // normally enough; the E2BIG branch covers the rest.
  std::string out(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  while (src_left > 0) {
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        // iconv has already moved src and dst past what it converted, so the loop resumes from
        // there. The resize may move the buffer, so the offset is taken first and dst rebuilt from
        // it.
        size_t used = dst - out.data();
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dst_left = out.size() - used;
        continue;
      }
      // Reached for an invalid byte and also for a character cut off at the end of the input. The
      // descriptor has no owner object, so it must be closed by hand before the throw.
      iconv_close(cd);
      throw std::runtime_error("'gbk' codec can't decode byte at position " +
                               std::to_string(in.size() - src_left));
    }
  }
  iconv_close(cd);
  out.resize(dst - out.data());
  return out;
}

// "a\r\nb\rc" becomes "a\nb\nc", and "\r\r\n" gives two line feeds. The result is never longer
// than the input, so one reserve is enough.
std::string universal_newlines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// dump() would put quotes around a string, so strings are taken as they are; a number such as 5
// becomes "5".
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

void default_opener(const std::string& folder) {
  platform::ProcessOptions o;
  o.argv = {"xdg-open", folder};
  o.stdout_mode = platform::StreamMode::Null;
  o.stderr_mode = platform::StreamMode::Null;
  o.new_session = true;
  auto p = platform::Process::spawn(o);
  // The detached thread collects the child's exit status, so no zombie stays behind while the
  // caller returns at once. Its captured copy of p keeps the handle available until wait() ends.
  std::thread([p] { p->wait(); }).detach();
}

}  // namespace

std::vector<std::string> format_file_types(const Json& file_types) {
  std::vector<std::string> out;
  if (!file_types.is_array()) return out;
  for (const auto& item : file_types) {
    if (item.is_array() && item.size() >= 2) {
      // ["Text", "*.txt"] becomes "Text (*.txt)"; elements after the second are ignored. A
      // one-element list falls to the other branch and appears as its JSON text.
      out.push_back(text_of(item[0]) + " (" + text_of(item[1]) + ")");
    } else {
      out.push_back(text_of(item));
    }
  }
  return out;
}

std::optional<std::string> read_text_file(const std::string& path) {
  if (!is_regular(path)) {
    log()->error("read_text_file: 文件不存在: {}", path);
    return std::nullopt;
  }
  if (!not_a_database("read_text_file", to_path(path))) return std::nullopt;
  try {
    std::string bytes = read_all(to_path(path));
    // UTF-8 has to be tried first: many of its multi-byte sequences are also valid GBK pairs and
    // would turn into wrong characters without an error.
    if (valid_utf8(bytes)) return universal_newlines(bytes);
    return universal_newlines(gbk_to_utf8(bytes));
  } catch (const std::exception& e) {
    log()->error("read_text_file({}) 失败: {}", path, e.what());
    return std::nullopt;
  }
}

bool open_folder(const std::string& path, const std::function<void(const std::string&)>& opener) {
  if (path.empty()) return false;
  std::error_code ec;
  fs::path target = to_path(path);
  // A bare file name such as "notes.txt" has an empty parent, so the next check answers false for
  // it.
  if (fs::is_regular_file(target, ec)) target = target.parent_path();
  if (target.empty() || !fs::is_directory(target, ec)) return false;
  try {
    (opener ? opener : default_opener)(target.string());
    // With the default opener, true means that xdg-open was started; its exit status does not
    // reach this function.
    return true;
  } catch (const std::exception& e) {
    log()->error("open_folder({}) 失败: {}", path, e.what());
    return false;
  }
}

bool copy_file(const std::string& src, const std::string& dst) {
  if (!is_regular(src)) {
    log()->error("copy_file: 源文件不存在: {}", src);
    return false;
  }
  try {
    fs::path d = to_path(dst);
    fs::path parent = d.parent_path();
    // A destination without a folder part is refused, even though it could be resolved against the
    // working directory.
    if (parent.empty()) throw std::runtime_error("No such file or directory: ''");
    fs::create_directories(parent);
    // With an existing folder /b as destination, /a/x.txt goes to /b/x.txt. This must come before
    // the database check, which has to see the final path.
    if (fs::is_directory(d)) d /= to_path(src).filename();
    if (!not_a_database("copy_file", d)) return false;
    if (db::is_sqlite_file(to_path(src))) {
      // A database is copied through SQLite, with what its log still holds.
      db::copy_database_consistent(to_path(src), d);
    } else {
      fs::copy_file(to_path(src), d, fs::copy_options::overwrite_existing);
    }
    // Time and permissions are carried over for both kinds of copy. These overloads throw, so a
    // failure here answers false although the content is already in place.
    fs::last_write_time(d, fs::last_write_time(to_path(src)));
    fs::permissions(d, fs::status(to_path(src)).permissions(), fs::perm_options::replace);
    return true;
  } catch (const std::exception& e) {
    log()->error("copy_file({} \u2192 {}) 失败: {}", src, dst, e.what());
    return false;
  }
}

// True means that nothing was left to do or the file was removed, so deleting twice succeeds. A
// folder is kept, with a warning, and also answers true.
bool delete_file(const std::string& path) {
  std::error_code ec;
  fs::path p = to_path(path);
  if (path.empty()) return true;
  // symlink_status looks at the link itself, so a dangling link gets past this check and is then
  // skipped as "not a file". For a link to a regular file, remove() below deletes the link, not
  // its target.
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return true;
  if (!fs::is_regular_file(fs::status(p, ec))) {
    log()->warn("delete_file: 路径存在但不是文件，跳过: {}", path);
    return true;
  }
  if (!fs::remove(p, ec) || ec) {
    log()->error("delete_file({}) 失败: {}", path, ec ? ec.message() : std::string("未能删除"));
    return false;
  }
  return true;
}

bool save_text_file(const std::string& path, const std::string& content) {
  try {
    fs::path p = to_path(path);
    // Unlike save_exam_bytes, this refuses a bare file name.
    if (p.parent_path().empty()) throw std::runtime_error("No such file or directory: ''");
    fs::create_directories(p.parent_path());
    // Must precede the ofstream, whose trunc mode empties an existing file as soon as it opens.
    if (!not_a_database("save_text_file", p)) return false;
    std::string out;
    out.reserve(content.size() + content.size() / 16);
    for (size_t i = 0; i < content.size(); ++i) {
      // Looks back at the input, not the output: "a\nb\r\nc" becomes "a\r\nb\r\nc", with no second
      // CR before the existing pair.
      if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r')) out += '\r';
      out += content[i];
    }
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    // Buffered bytes may reach the disk only at close, so the stream is tested after it; a full
    // disk could otherwise pass as success.
    f.close();
    if (!f) throw std::runtime_error("写入失败: '" + path + "'");
    return true;
  } catch (const std::exception& e) {
    log()->error("save_text_file({}) 失败: {}", path, e.what());
    return false;
  }
}

bool save_exam_bytes(const std::string& path, const std::string& base64_data) {
  try {
    fs::path p = to_path(path);
    if (!p.parent_path().empty()) fs::create_directories(p.parent_path());
    // The loop variable is unsigned because a signed char is never >= 0x80, and the test would
    // then let non-ASCII bytes through.
    for (unsigned char c : base64_data)
      if (c >= 0x80) throw std::runtime_error("string argument should contain only ASCII characters");
    auto bytes = base64_decode_lenient(base64_data);
    if (!bytes) throw std::runtime_error("Incorrect padding");
    if (!not_a_database("save_exam_bytes", p)) return false;
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
    f.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    f.close();
    if (!f) throw std::runtime_error("写入失败: '" + path + "'");
    return true;
  } catch (const std::exception& e) {
    log()->error("save_exam_bytes({}) 失败: {}", path, e.what());
    return false;
  }
}

}  // namespace larkspan::gui
