/*
 * Turns the plain front-end folder into something that can be delivered, in one of two forms.
 * pack_encoded encodes each listed source file, a fresh icon cache and the formula library into a
 * temporary sibling folder, then renames it to the target. write_plain instead has build_html
 * assemble the page while an environment override points the front-end store at the source, and
 * writes into the target directly. Both take the library list from mathjax_files, throw on
 * failure, and report omissions such as a missing MathJax as warnings in PackResult.
 */
#include "larkspan/gui/frontend_pack.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/gui/codec.h"
#include "larkspan/gui/frontend_store.h"
#include "larkspan/gui/page_assembly.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/replace_file.h"

namespace larkspan::gui {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw OSError("无法读取文件: " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw OSError("读取文件失败: " + p.string());
  return ss.str();
}

// The stream is closed before the test so that a failure to flush the last bytes also throws.
void write_all(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw OSError("无法写入文件: " + p.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw OSError("写入文件失败: " + p.string());
}

// One dotted component is enough, so "images/.cache/a.png" is hidden. The path must be relative to
// the source, or a dotted folder above the source would hide everything.
bool hidden(const fs::path& rel) {
  for (const auto& part : rel)
    if (str::starts_with(part.string(), ".")) return true;
  return false;
}

// Regular files below `dir` as (relative path, full path), hidden ones left out.
std::vector<std::pair<fs::path, fs::path>> files_below(const fs::path& dir) {
  std::vector<std::pair<fs::path, fs::path>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    fs::path rel = e.path().lexically_relative(dir);
    if (!hidden(rel)) out.emplace_back(rel, e.path());
  }
  // Directory iteration has no specified order; sorting makes the processing order the same from
  // run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// The front-end folder of this process pointed at `dir` while it lives.
class FrontendDirOverride {
 public:
  // Works through the environment because get_frontend_dir reads the variable again on each call.
  // The change is visible to the whole process, so no other thread should use the front-end store
  // meanwhile.
  explicit FrontendDirOverride(const fs::path& dir) : old_(platform::getenv_str("LARKSPAN_FRONTEND_DIR")) {
    platform::setenv_str("LARKSPAN_FRONTEND_DIR", dir.string());
  }
  // A variable that was unset comes back as an empty string, which resolve_frontend_dir treats the
  // same as unset.
  ~FrontendDirOverride() { platform::setenv_str("LARKSPAN_FRONTEND_DIR", old_.value_or("")); }

 private:
  std::optional<std::string> old_;
};

}  // namespace

// Only mml-chtml.js is required once a MathJax folder is given; the licence, output/ and font
// parts are added if present. The font folder is ignored without a MathJax folder.
std::vector<std::pair<fs::path, std::string>> mathjax_files(const PackOptions& o) {
  std::vector<std::pair<fs::path, std::string>> out;
  if (!o.mathjax) return out;
  const fs::path& mj = *o.mathjax;
  if (!fs::is_regular_file(mj / "mml-chtml.js"))
    throw FileNotFoundError("MathJax 组件不存在: " + (mj / "mml-chtml.js").string());
  out.emplace_back(mj / "mml-chtml.js", "mathjax.js");
  if (fs::is_regular_file(mj / "LICENSE")) out.emplace_back(mj / "LICENSE", "mathjax-LICENSE");
  if (fs::is_directory(mj / "output"))
    for (const auto& [rel, full] : files_below(mj / "output")) out.emplace_back(full, "output/" + rel.generic_string());
  if (o.mathjax_font) {
    const fs::path& font = *o.mathjax_font;
    const std::string base = "output/fonts/mathjax-newcm-font/";
    // Font entries come after those of output/. Both callers write in list order, so a font file
    // replaces one already listed under the same path.
    if (fs::is_regular_file(font / "chtml.js")) out.emplace_back(font / "chtml.js", base + "chtml.js");
    if (fs::is_directory(font / "chtml"))
      for (const auto& [rel, full] : files_below(font / "chtml"))
        out.emplace_back(full, base + "chtml/" + rel.generic_string());
  }
  return out;
}

Json make_icon_cache(const fs::path& source, std::vector<std::string>* warnings) {
  Json cache = Json::object();
  std::set<std::string> done;
  for (const auto& [ph, file] : icon_placeholder_map()) {
    // Several placeholders may name the same file; it is read, and warned about, only once.
    if (!done.insert(file).second) continue;
    fs::path p = source / "images" / file;
    if (!fs::is_regular_file(p)) {
      if (warnings) warnings->push_back("图标不存在: " + p.string());
      continue;
    }
    std::string bytes = read_all(p);
    if (str::ends_with(file, ".svg")) {
      // A bad SVG is left out of the cache with a warning rather than failing the pack.
      if (bytes.empty() || !unicode::is_valid_utf8(bytes)) {
        if (warnings) warnings->push_back("SVG 图标为空或不是 UTF-8: " + p.string());
        continue;
      }
      cache[file] = "data:image/svg+xml;base64," + base64_encode(bytes);
    } else {
      cache[file] = "data:image/x-icon;base64," + base64_encode(bytes);
    }
  }
  return cache;
}

PackResult pack_encoded(const PackOptions& o) {
  // The store decodes files exactly when the folder has this name; under another name the encoded
  // bytes would be read as plain text.
  if (!is_encoded_folder(o.out))
    throw ValueError("编码后的前端文件夹必须命名为 gui_frontend: " + o.out.string());
  if (!fs::is_directory(o.source)) throw FileNotFoundError("前端源文件夹不存在: " + o.source.string());
  PackResult result;
  // "x/gui_frontend/" has an empty file name, so the parent, "x/gui_frontend", is used. Without
  // this the temporary folder would land inside the target instead of beside it.
  fs::path out = o.out.filename().empty() ? o.out.parent_path() : o.out;
  fs::path tmp = out.parent_path() / ("." + out.filename().string() + ".tmp-" + random_hex(6));
  try {
    for (const auto& [rel, full] : files_below(o.source)) {
      if (rel == kIconCacheFile) continue;  // made afresh from the icons below
      write_all(tmp / rel, encrypt_data(read_all(full)));
      ++result.files;
    }
    write_all(tmp / kIconCacheFile, encrypt_data(dumps_ascii(make_icon_cache(o.source, &result.warnings))));
    ++result.files;
    for (const auto& [from, rel] : mathjax_files(o)) {
      write_all(tmp / "lib" / rel, encrypt_data(read_all(from)));
      ++result.files;
    }
    if (!o.mathjax) result.warnings.push_back("未指定 MathJax，lib/ 未写入");
    // A rename cannot replace a folder that has content, so the old one goes first. By now all
    // reading and encoding has succeeded; an earlier failure never touches the old folder.
    fs::remove_all(out);
    fs::rename(tmp, out);
  } catch (...) {
    // The error_code overload keeps a failed clean-up from replacing the exception that is being
    // passed on.
    std::error_code ec;
    fs::remove_all(tmp, ec);
    throw;
  }
  return result;
}

PackResult write_plain(const PackOptions& o) {
  if (!fs::is_directory(o.source)) throw FileNotFoundError("前端源文件夹不存在: " + o.source.string());
  PackResult result;
  std::string html;
  std::string icon;
  {
    // The block limits the override to the two reads, and its destructor restores the variable
    // even if build_html throws. A source folder itself named gui_frontend would be read as
    // encoded.
    FrontendDirOverride use(o.source);
    html = build_html(PluginSources{});
    icon = read_frontend_file_bytes("images/app_icon.ico");
  }
  fs::create_directories(o.out);
  platform::replace_file(o.out / "index.html", html);
  ++result.files;
  // A missing icon comes back as empty bytes, so favicon.ico is skipped without an entry in the
  // warnings.
  if (!icon.empty()) {
    write_all(o.out / "favicon.ico", icon);
    ++result.files;
  }
  for (const auto& [from, rel] : mathjax_files(o)) {
    write_all(o.out / rel, read_all(from));
    ++result.files;
  }
  if (!o.mathjax) result.warnings.push_back("未指定 MathJax，mathjax.js 与 output/ 未写入");
  return result;
}

}  // namespace larkspan::gui
