/*
 * Finds the front-end folder, reads its files as text, bytes or data URIs, and keeps an encoded
 * copy of the assembled page in the data directory. A read resolves the folder through
 * get_frontend_dir, checks that the file exists, and decodes the content if is_encoded_folder
 * accepts the folder's name. The data URI, icon cache and page cache functions turn exceptions
 * into empty results, whereas the two plain readers let some through. The page cache is a pair:
 * load_disk_html_cache accepts only the layout and key that save_disk_html_cache wrote.
 */
#include "larkspan/gui/frontend_store.h"

#include <fstream>
#include <sstream>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/gui/codec.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/replace_file.h"

namespace larkspan::gui {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.gui"); }

// A lookup error counts as "not there", so callers take their missing-file branch instead of
// throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw OSError("无法读取文件: " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw OSError("读取文件失败: " + p.string());
  return ss.str();
}

void require_utf8(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) throw ValueError("不是有效的 UTF-8 文本");
}

// The / operator drops the left side when the right side is absolute, so `relative` must not start
// with a slash.
fs::path path_of(std::string_view relative) { return get_frontend_dir() / std::string(relative); }

}  // namespace

// An override from the environment is taken without checking that it exists; a wrong one shows up
// later as missing files, not as a fallback. For an executable /opt/app/larkspan the installed
// folder is /opt/app/gui_frontend.
fs::path resolve_frontend_dir(const FrontendDirInputs& in) {
  if (in.env_dir && !in.env_dir->empty()) return fs::path(*in.env_dir);
  fs::path installed = in.executable.parent_path() / kEncodedFolderName;
  if (is_dir(installed)) return installed;
  if (in.dev_dir && is_dir(*in.dev_dir)) return *in.dev_dir;
  return installed;
}

fs::path get_frontend_dir() {
  FrontendDirInputs in;
  in.env_dir = platform::getenv_str("LARKSPAN_FRONTEND_DIR");
  std::error_code ec;
  fs::path exe = fs::absolute(platform::invocation_path(), ec);
  // Resolves links, so a program started through a link finds the folder beside the real
  // executable. The test of ec on the next line covers a failure of either step.
  if (!ec) exe = fs::weakly_canonical(exe, ec);
  if (ec) exe = platform::executable_path();
  in.executable = exe;
  if (!kPackagedBuild) in.dev_dir = fs::path(kSourceRoot) / "src" / "larkspan" / "gui" / "frontend";
  return resolve_frontend_dir(in);
}

// Goes by the name alone, without looking at the disk or the content: "gui_frontend.bak" counts as
// plain.
bool is_encoded_folder(const fs::path& dir) {
  fs::path name = dir.filename();
  if (name.empty()) name = dir.parent_path().filename();  // "…/gui_frontend/"
  return name == kEncodedFolderName;
}

std::string read_frontend_file(std::string_view relative) {
  fs::path p = path_of(relative);
  if (!is_regular(p)) {
    log()->warn("前端文件不存在: {}", p.string());
    return "";
  }
  // The folder is resolved a second time here, after path_of; if LARKSPAN_FRONTEND_DIR changed in
  // between, the path and the decoding choice would not match.
  if (is_encoded_folder(get_frontend_dir())) {
    std::string bytes;
    try {
      bytes = decrypt_data(read_bytes(p));
    } catch (const std::exception& e) {
      log()->error("解密失败 {}: {}", relative, e.what());
      return "";
    }
    if (!unicode::is_valid_utf8(bytes)) {
      log()->error("解密后 UTF-8 解码失败 {}: {}", relative, "不是有效的 UTF-8 文本");
      return "";
    }
    return bytes;
  }
  std::string text = read_bytes(p);
  require_utf8(text);
  return text;
}

std::string read_frontend_file_bytes(std::string_view relative) {
  fs::path p = path_of(relative);
  if (!is_regular(p)) {
    log()->warn("前端文件不存在: {}", p.string());
    return "";
  }
  std::string bytes = read_bytes(p);
  if (is_encoded_folder(get_frontend_dir())) return decrypt_data(bytes);
  return bytes;
}

// An empty text counts as a failure here, unlike in binary_to_data_uri. The catch is needed
// because read_frontend_file throws in plain mode on a read error or invalid UTF-8.
std::string svg_to_data_uri(std::string_view relative) {
  std::string text;
  try {
    text = read_frontend_file(relative);
  } catch (const std::exception& e) {
    log()->error("读取 SVG 文件失败 {}: {}", relative, e.what());
    return "";
  }
  if (text.empty()) {
    log()->warn("SVG 文件为空或不存在: {}", relative);
    return "";
  }
  return "data:image/svg+xml;base64," + base64_encode(text);
}

// Checks for the file itself instead of calling read_frontend_file_bytes, which answers an empty
// string for a missing file and an empty one alike.
std::string binary_to_data_uri(std::string_view relative, std::string_view mime) {
  fs::path p = path_of(relative);
  if (!is_regular(p)) {
    log()->warn("二进制文件不存在: {}", p.string());
    return "";
  }
  std::string bytes;
  try {
    bytes = read_bytes(p);
    if (is_encoded_folder(get_frontend_dir())) bytes = decrypt_data(bytes);
  } catch (const std::exception& e) {
    log()->error("读取二进制文件失败 {}: {}", relative, e.what());
    return "";
  }
  return "data:" + std::string(mime) + ";base64," + base64_encode(bytes);
}

// `dir` is resolved once and used for both the path and the decoding choice. Valid JSON that is
// not an object is returned as it is, with 0 icons in the log, so callers should not assume an
// object.
Json read_icon_cache() {
  fs::path dir = get_frontend_dir();
  fs::path p = dir / kIconCacheFile;
  if (!is_regular(p)) {
    log()->debug("图标缓存文件不存在，将回退到运行时转换");
    return Json::object();
  }
  try {
    std::string text = read_bytes(p);
    if (is_encoded_folder(dir)) text = decrypt_data(text);
    require_utf8(text);
    Json parsed = Json::parse(text);
    log()->debug("从缓存加载了 {} 个图标 data URI", parsed.is_object() ? parsed.size() : 0);
    return parsed;
  } catch (const std::exception& e) {
    log()->warn("读取图标缓存失败: {}，回退到运行时转换", e.what());
    return Json::object();
  }
}

fs::path html_disk_cache_path(const fs::path& data_dir) { return data_dir / kDiskCacheFile; }

std::optional<std::string> load_disk_html_cache(const std::string& key, const fs::path& data_dir) {
  try {
    fs::path p = html_disk_cache_path(data_dir);
    if (!is_regular(p)) return std::nullopt;
    std::string raw = read_bytes(p);
    // The first zero byte ends the key; later ones belong to the page. For key "abc", zero is 3,
    // the key is bytes 0 to 2 and the encoded page starts at byte 4.
    size_t zero = raw.find('\0');
    if (zero == std::string::npos) return std::nullopt;
    if (unicode::sanitize_utf8(std::string_view(raw).substr(0, zero)) != key) {
      log()->debug("磁盘 HTML 缓存 sig 不匹配，重新构建");
      return std::nullopt;
    }
    return decrypt_data(std::string_view(raw).substr(zero + 1));
  } catch (const std::exception& e) {
    log()->debug("读取磁盘 HTML 缓存失败: {}", e.what());
    return std::nullopt;
  }
}

// `key` must not contain a zero byte: the loader would cut it there and never find a match. The
// catch makes the cache optional, so a full or read-only disk costs only the stored copy.
void save_disk_html_cache(const std::string& key, std::string_view html_bytes, const fs::path& data_dir) {
  try {
    fs::create_directories(data_dir);
    std::string content = key;
    content += '\0';
    content += encrypt_data(html_bytes);
    fs::path p = html_disk_cache_path(data_dir);
    platform::replace_file(p, content);
    log()->debug("HTML 磁盘缓存已写入(加密): {} ({} bytes)", p.string(), content.size());
  } catch (const std::exception& e) {
    log()->warn("写入磁盘 HTML 缓存失败: {}", e.what());
  }
}

}  // namespace larkspan::gui
