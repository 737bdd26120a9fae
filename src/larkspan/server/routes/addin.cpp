/*
 * Answers requests for the add-in's front-end files, turning the route's sub-path into one file
 * below the add-in root and sending it whole. A request enters at wps_addin, which sets the
 * framing rule, fills in a default page and resolves the path; serve_static_file then checks the
 * path, reads the file and writes the answer. The root is worked out anew on each use, so no state
 * is kept between requests. The file is read completely before the status line goes out, because a
 * failure found later could no longer become an error answer.
 */
#include "larkspan/server/routes/addin.h"


#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/read_file.h"
#include "larkspan/server/path_guard.h"
#include "larkspan/server/routes/assets.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {
std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }
}  // namespace

// Takes precedence over guess_media_type, which gives some suffixes another type: ".js" is
// "application/javascript; charset=utf-8" here but "text/javascript" there. Keys must be lower
// case with the leading dot, since the lookup uses a lower-cased extension.
const std::map<std::string, std::string>& addin_mime_types() {
  static const std::map<std::string, std::string> t = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".xml", "application/xml; charset=utf-8"},
  };
  return t;
}

fs::path get_addin_dir() {
  fs::path folder;
  // An exception before folder is set leaves it empty, so the last line then resolves the bare
  // relative name "wps_addin".
  try {
    if (launcher::is_frozen()) {
      // The folder of the program itself: a start through a link (/usr/bin)
      // is followed to the folder the programs are installed in.
      fs::path started = platform::invocation_path();
      if (started.empty()) started = platform::executable_path();
      folder = fs::weakly_canonical(fs::absolute(started)).parent_path();
      // For a program at /opt/app/server/prog the folder is /opt/app/server, which becomes
      // /opt/app, giving /opt/app/wps_addin. The comparison ignores ASCII case, so "Server" counts
      // too.
      if (str::to_lower_ascii(folder.filename().string()) == "server") folder = folder.parent_path();
      return folder / "wps_addin";
    }
    if (auto env = platform::getenv_str("LARKSPAN_ADDIN_DIR"); env && !env->empty()) return resolve_path(*env);
    folder = platform::executable_path().parent_path();
  } catch (...) {
  }
  return resolve_path(folder / "wps_addin");
}

void AddinRoutes::wps_addin(const RouteArgs& args) {
  // The add-in's pages (and this route's error answers) may be framed only
  // by pages of the server's own origin, never by another site.
  response().on_headers_done([](ResponseWriter& res) { allow_same_origin_frames_only(res); });
  std::string subpath = args.text("subpath");
  if (subpath.empty()) subpath = "index.html";
  // File system calls take NUL-terminated strings, so a name with a NUL inside would be cut short
  // there and mean another file than the one checked.
  if (subpath.find('\0') != std::string::npos)
    return send_error("INVALID_PARAMETER", "无效的文件路径", 403);
  serve_static_file(resolve_path(get_addin_dir() / subpath));
}

void AddinRoutes::serve_static_file(const fs::path& file_path) {
  // Expects a path that is already resolved, as the caller passes it. This test comes before the
  // file is looked up, so a path outside the root gets 403 whether or not it exists.
  if (!path_within(file_path, get_addin_dir())) return send_error("INVALID_PARAMETER", "无效的文件路径", 403);
  std::error_code ec;
  // With the error_code overload a failed lookup yields false instead of throwing, so it ends as
  // 404, as a folder does. The message names only the last path component, not the server's
  // directory layout.
  if (!fs::is_regular_file(file_path, ec))
    return send_error("FILE_NOT_FOUND", "文件不存在: " + file_path.filename().string(), 404);
  std::string suffix = str::to_lower_ascii(file_path.extension().string());
  std::string type;
  // Three steps, each tried only while type is empty: "a.JS" is found in the add-in table, "a.mp3"
  // gets audio/mpeg from guess_media_type, and a suffix neither knows is sent as plain bytes.
  if (auto it = addin_mime_types().find(suffix); it != addin_mime_types().end()) type = it->second;
  if (type.empty()) type = guess_media_type(file_path);
  if (type.empty()) type = "application/octet-stream";
  std::optional<std::string> read = platform::read_file(file_path);
  if (!read) {
    log()->warn("Failed to read static file {}: {}", file_path.string(), "read error");
    return send_error("FILE_NOT_FOUND", "无法读取文件", 404);
  }
  const std::string& bytes = *read;
  ResponseWriter& res = response();
  res.start(200);  // the CORS headers follow the status line
  res.header("Content-Type", type);
  res.header("Content-Length", std::to_string(bytes.size()));
  // Pages, scripts and styles must not be kept by the browser, so that a changed add-in shows at
  // the next load. Images and fonts get no cache header here.
  if (suffix == ".html" || suffix == ".htm" || suffix == ".js" || suffix == ".css") {
    res.header("Cache-Control", "no-cache, no-store, must-revalidate");
    res.header("Pragma", "no-cache");
    res.header("Expires", "0");
  }
  res.end_headers();
  res.body(bytes);
}

}  // namespace larkspan::server::routes
