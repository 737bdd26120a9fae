/*
 * Serves the desktop window's page assets and holds the extension-to-type table that the add-in
 * route also falls back on. handle_asset finds the root, refuses sub-paths that could leave it,
 * reads the whole file and only then starts the answer, so that each failure can still be sent as
 * an error. The root is looked up per request and nothing but constant tables is shared between
 * requests.
 */
#include "larkspan/server/routes/assets.h"

#include <fstream>
#include <map>
#include <sstream>

#include "larkspan/common/strings.h"
#include "larkspan/platform/paths.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/server/path_guard.h"
#include "larkspan/version.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

// Looks only at the part after the last dot, in lower case: "Hero.PNG" is found as ".png" and
// "a.model3.json" as ".json". The empty result for an unknown extension lets each caller choose
// its own fallback.
std::string guess_media_type(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"}, {".htm", "text/html"}, {".css", "text/css"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
      {".txt", "text/plain"}, {".xml", "application/xml"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"}, {".bmp", "image/bmp"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"}, {".otf", "font/otf"}, {".wasm", "application/wasm"},
      {".pdf", "application/pdf"}, {".zip", "application/zip"}, {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"}, {".mp4", "video/mp4"}, {".webm", "video/webm"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  auto it = types.find(str::to_lower_ascii(p.extension().string()));
  return it == types.end() ? "" : it->second;
}

fs::path get_assets_root() {
  try {
    if (!launcher::is_frozen()) {
      // The override is returned without checking that the folder exists, and is not consulted at
      // all in an installed run.
      if (auto env = platform::getenv_str("LARKSPAN_ASSETS_DIR"); env && !env->empty()) return resolve_path(*env);
    }
    fs::path pkg = launcher::is_frozen() ? platform::executable_path().parent_path() / "larkspan"
                                   : fs::path(kSourceRoot) / "src" / "larkspan";
    // fs::canonical throws when the path does not exist; the catch below turns that into the
    // relative fallback, as does a path that is not a directory.
    fs::path root = fs::canonical(pkg / "gui" / "frontend" / "assets");
    if (fs::is_directory(root)) return root;
  } catch (...) {
  }
  return fs::path("frontend") / "assets";
}


void AssetRoutes::handle_asset(const RouteArgs& args) {
  std::string subpath = args.text("subpath");
  // Kept in one variable so that the join and the containment test below use the same root.
  fs::path root = get_assets_root();
  // A sub-path with a NUL byte or an absolute form never names a file below the root.
  if (subpath.find('\0') != std::string::npos || fs::path(subpath).is_absolute() ||
      fs::path(subpath).has_root_name())
    return send_error("FORBIDDEN", "禁止访问该路径", 403);
  fs::path file = resolve_path(root / subpath);
  // Must follow resolve_path, as ".." parts can only be judged on the resolved path. An absolute
  // sub-path was refused earlier because joining it with "/" would replace the root entirely.
  if (!path_within(file, root)) return send_error("FORBIDDEN", "禁止访问该路径", 403);
  std::error_code ec;
  // An empty sub-path names the root folder itself, which is not a regular file and so gets 404.
  if (!fs::is_regular_file(file, ec)) return send_error("NOT_FOUND", "素材不存在: " + subpath, 404);
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return send_error("INTERNAL_ERROR", "读取素材失败: 无法打开文件", 500);
    std::stringstream ss;
    // Copying an empty file sets the fail bit on ss, not on in. Testing in.bad() therefore lets an
    // empty asset through as a 200 with Content-Length 0.
    ss << in.rdbuf();
    if (in.bad()) return send_error("INTERNAL_ERROR", "读取素材失败: 读取出错", 500);
    bytes = ss.str();
  }
  std::string type = guess_media_type(file);
  if (type.empty()) {
    static const std::vector<std::pair<std::string, std::string>> fallback = {
        {".moc3", "application/octet-stream"}, {".model3.json", "application/json"},
        {".motion3.json", "application/json"}, {".physics3.json", "application/json"},
        {".cdi3.json", "application/json"},    {".pose3.json", "application/json"},
        {".exp3.json", "application/json"},
    };
    // Compares the end of the whole file name, so an ending may hold more than one dot, which
    // extension() cannot return. The first match wins.
    std::string name = str::to_lower_ascii(file.filename().string());
    for (const auto& [end, t] : fallback)
      if (str::ends_with(name, end)) {
        type = t;
        break;
      }
  }
  if (type.empty()) type = "application/octet-stream";
  ResponseWriter& res = response();
  res.start(200);  // the CORS headers follow the status line
  res.header("Content-Type", type);
  res.header("Content-Length", std::to_string(bytes.size()));
  // 86400 seconds is one day, so a browser may go on showing an asset for that long after the file
  // was replaced under the same name.
  res.header("Cache-Control", "public, max-age=86400");
  res.end_headers();
  res.body(bytes);
}

}  // namespace larkspan::server::routes
