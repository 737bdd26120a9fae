/*
 * Answers the desktop window's requests on a loopback port and keeps the page they ask for. A
 * request goes from the server's handler through handle_page_request to answer, which checks host
 * and method and then picks by target. The page comes from PageState::get_html_bytes, which
 * compares the current signature and plug-in stamp with those of the held page and, when they
 * differ, builds again. bg_build_resources must run once, since page requests get the loading page
 * until it has set the ready flag. page_mu_ guards the page and its signatures, res_mu_ the
 * formula library and the icon.
 */
#include "larkspan/gui/page_server.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/escape.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/value.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/settings.h"
#include "larkspan/gui/frontend_store.h"
#include "larkspan/gui/page_assembly.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/http/envelope.h"
#include "larkspan/http/request.h"
#include "larkspan/http/response_writer.h"

namespace larkspan::gui {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.gui"); }

// Reads in binary mode, so no line end is translated and the digest covers the bytes on disk. A
// file that cannot be opened throws; frontend_digest turns that into a marker, page_signature into
// an empty signature.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw OSError("无法读取文件: " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- answers ----

void send_ok(server::ResponseWriter& res, std::string_view content_type, std::string_view body) {
  res.start(200);
  res.header("Content-Type", content_type);
  // The length counts bytes, not characters, which matters for the Chinese text in the pages.
  res.header("Content-Length", std::to_string(body.size()));
  res.end_headers();
  res.body(body);
}

// Used for a missing icon: a 204 has no body, so neither a type nor a length is sent.
void send_no_content(server::ResponseWriter& res) {
  res.start(204);
  res.end_headers();
}

// The layer's short error document.
void send_error_reply(server::ResponseWriter& res, int status, const std::string& text = "") {
  // The status line doubles as title and heading, so 404 gives a text starting with "404 ". The
  // optional text goes in as HTML just as it stands; callers here pass a fixed sentence or
  // nothing.
  std::string title = std::to_string(status) + " " + server::reason_phrase(status);
  std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                     "</title></head><body><h1>" + title + "</h1>" + (text.empty() ? "" : "<p>" + text + "</p>") +
                     "</body></html>\n";
  res.send_closing(status, "text/html; charset=utf-8", body);
}

bool own_host(const server::Request& req, int port) {
  auto host = req.header("Host");
  if (!host) return false;
  std::string h = str::to_lower_ascii(str::trim_ascii(*host));
  std::string p = std::to_string(port);
  return h == "127.0.0.1:" + p || h == "localhost:" + p;
}

// The answer to one request that passed the head parser.
void answer(PageState& state, int port, const server::Request& req, server::ResponseWriter& res) {
  // The host is checked before anything else, so a request under a foreign name learns nothing
  // about methods or paths.
  if (!own_host(req, port)) return send_error_reply(res, 403);
  if (req.method() != "GET") return send_error_reply(res, 501);
  const std::string& target = req.target();
  if (target == "/" || target == "/index.html") {
    // Until the flag is set the loading page stands in, so this thread does not wait on page_mu_
    // behind the first build.
    if (!state.ready()) return send_ok(res, "text/html; charset=utf-8", detail::get_loading_html());
    std::string page = state.get_html_bytes();
    log()->info("GUI HTTP: serving index.html ({} bytes)", page.size());
    return send_ok(res, "text/html; charset=utf-8", page);
  }
  if (target == "/mathjax.js") {
    // Empty means not loaded yet or failed to load; the request then falls through to the 404 at
    // the end.
    std::string mj = state.mathjax();
    if (!mj.empty()) {
      log()->info("GUI HTTP: serving /mathjax.js ({} bytes)", mj.size());
      return send_ok(res, "application/javascript; charset=utf-8", mj);
    }
  } else if (str::starts_with(target, "/output/")) {
    // Empty bytes stand for three cases at once: a refused path, a failed read and an empty file.
    // All of them end in the same 404.
    std::string bytes;
    if (auto rel = output_file_path(target)) {
      try {
        bytes = read_frontend_file_bytes(*rel);
      } catch (const std::exception& e) {
        log()->debug("GUI HTTP: 读取 {} 失败: {}", *rel, e.what());
        bytes.clear();
      }
    }
    if (bytes.empty()) return send_error_reply(res, 404);
    // A name ending in ".woff2" does not end in ".woff", so the order of the two tests does not
    // matter. Every other name is sent as JavaScript.
    std::string_view type = str::ends_with(target, ".woff")    ? "font/woff"
                            : str::ends_with(target, ".woff2") ? "font/woff2"
                                                               : "application/javascript";
    return send_ok(res, type, bytes);
  } else if (target == "/favicon.ico") {
    std::string icon = state.favicon();
    if (icon.empty()) return send_no_content(res);
    return send_ok(res, "image/x-icon", icon);
  }
  log()->warn("GUI HTTP: 404 for {}", target);
  send_error_reply(res, 404);
}

}  // namespace

// The data folder comes first because the plug-in sources derive their settings database from it.
PageEnvironment default_page_environment() {
  PageEnvironment env;
  env.data_dir = db::get_data_dir();
  env.plugins = default_plugin_sources(env.data_dir);
  env.frozen = launcher::is_frozen();
  env.version = kVersion;
  return env;
}

// Style and script are inline, so the page shows without a second request while the other
// resources are still loading.
std::string detail::get_loading_html() {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>澜岫题库</title><style>"
         "html,body{margin:0;height:100%;background:#f0f0f0}"
         "body{display:flex;align-items:center;justify-content:center}"
         ".row{display:flex;align-items:center}"
         ".spin{width:24px;height:24px;box-sizing:border-box;border:2px solid #ddd;border-top-color:#4a90d9;"
         "border-radius:50%;animation:spin .8s linear infinite}"
         ".text{margin-left:10px;color:#888;font-size:14px;"
         "font-family:-apple-system,system-ui,\"Microsoft YaHei\",sans-serif}"
         "@keyframes spin{to{transform:rotate(360deg)}}"
         "</style></head><body><div class=\"row\"><div class=\"spin\"></div>"
         "<div class=\"text\">正在加载澜岫题库...</div></div>"
         "<script>setTimeout(function(){location.reload();},300);</script></body></html>";
}

std::string failure_page(std::string_view error) {
  // A bare > cannot open a tag or an entity in element text, so it may stay as it is.
  std::string text = escaped(error, {.gt = false});
  return "<html><body><h1>澜岫题库</h1><p>前端资源加载失败，请重新安装。</p><pre>" + text + "</pre></body></html>";
}

std::string frontend_digest() {
  fs::path dir = get_frontend_dir();
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  // A missing folder is no error: the listing stays empty and the digest is that of an empty text.
  if (fs::is_directory(dir, ec)) {
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      fs::path rel = it->path().lexically_relative(dir);
      // Only a lib folder directly below the front-end folder is skipped; a deeper one such as
      // a/lib still counts. Recursion must be switched off before the loop increments the
      // iterator, or it would step into the folder.
      if (it->is_directory(ec) && it.depth() == 0 && rel == "lib") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec)) files.emplace_back(rel.generic_string(), it->path());
    }
  }
  // Directory iteration has no fixed order, so without sorting the same files could give different
  // digests.
  std::sort(files.begin(), files.end());
  std::string listing;
  for (const auto& [rel, path] : files) {
    std::string digest;
    try {
      digest = sha256_hex(file_bytes(path));
    } catch (const std::exception&) {
      // An unreadable file keeps its place in the listing under this marker, so the digest changes
      // once it can be read again.
      digest = "unreadable";
    }
    // The NUL between name and digest and the line feed after them keep entries apart, so a
    // renamed file changes the result even when its content does not.
    listing += rel + '\0' + digest + '\n';
  }
  return sha256_hex(listing);
}

// Nothing is built here. env_ is not changed afterwards, which is why the signature and stamp
// methods can read it without a lock.
PageState::PageState(PageEnvironment env) : env_(std::move(env)) {}

namespace {

// What the plug-in folders hold for the page: each plug-in folder with its
// manifest's and its front-end files' sizes and modification times, so that
// an install, an update or an uninstall changes it.
std::string plugin_files_stamp(const PluginSources& sources) {
  std::string stamp;
  // A file whose size or time cannot be read adds nothing, so a file that appears or vanishes
  // changes the stamp. Contents are not read, which keeps the stamp cheap enough to take on each
  // page request.
  auto add = [&stamp](const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) return;
    auto time = fs::last_write_time(p, ec);
    if (ec) return;
    stamp += p.string() + "\n" + std::to_string(size) + " " + std::to_string(time.time_since_epoch().count()) + "\n";
  };
  for (const fs::path& search : sources.search_dirs) {
    std::error_code ec;
    if (!fs::is_directory(search, ec)) continue;
    for (const fs::path& dir : sorted_entries(search)) {
      if (!fs::is_directory(dir, ec) || str::starts_with(dir.filename().string(), ".")) continue;
      // The folder's own path is recorded too, so even a folder without a manifest counts.
      stamp += dir.string() + "\n";
      add(dir / "manifest.json");
      if (!fs::is_directory(dir / "frontend", ec)) continue;
      for (const fs::path& f : sorted_entries(dir / "frontend")) add(f);
    }
  }
  // The first 16 hex digits, 64 bits, are enough to tell one state from another.
  return sha256_hex(stamp).substr(0, 16);
}

}  // namespace

std::string PageState::page_signature() const {
  try {
    const fs::path& db = env_.plugins.config_db;
    // The signature starts with the stored list as text, so a mere change of spacing or order in
    // it also causes a rebuild.
    std::string sig = db::get_setting("enabled_plugins", db).value_or("");
    for (const fs::path& search : env_.plugins.search_dirs) {
      std::error_code ec;
      if (!fs::is_directory(search, ec)) continue;
      for (const fs::path& dir : sorted_entries(search)) {
        std::string folder = dir.filename().string();
        if (!fs::is_directory(dir, ec) || str::starts_with(folder, ".")) continue;
        fs::path mf = dir / "manifest.json";
        if (!fs::is_regular_file(mf, ec)) continue;
        Json manifest = loads_or_discarded(file_bytes(mf));
        // A manifest that does not parse is passed over, whereas one of the wrong shape throws
        // below and makes the whole signature empty.
        if (manifest.is_discarded()) continue;
        Json frontend = manifest_member(manifest, "frontend");
        Json inject = manifest_member(frontend, "config_inject");
        if (inject.empty()) continue;
        Json keys = manifest_member(inject, "keys");
        if (!keys.is_object()) throw ValueError("config_inject.keys 不是 JSON 对象");
        // The manifest's name wins over the folder's, the same choice read_plugin_frontend makes;
        // the settings are stored under that name, so the two must agree.
        std::string name = folder;
        if (auto it = manifest.find("name"); it != manifest.end() && it->is_string() && !it->get<std::string>().empty())
          name = it->get<std::string>();
        for (const auto& [prop, key] : keys.items()) {
          if (!key.is_string()) continue;
          std::string k = key.get<std::string>();
          try {
            auto stored = db::get_plugin_setting(name, k, db);
            // With a list of ["a"] and a stored key show of "true", the signature reads
            // ["a"]|plgcfg_a_show=true. An unset key still adds its name with nothing after the
            // equals sign. Plug-ins that are not enabled are included as well.
            sig += "|plgcfg_" + name + "_" + k + "=" + stored.value_or("");
          } catch (const std::exception&) {
            // this one item is left out
          }
        }
      }
    }
    return sig;
  } catch (const std::exception&) {
    return "";
  }
}

// Costly, because the digest reads every front-end file outside lib. get_html_bytes therefore asks
// for it only in installed runs, before trying the disk copy and after a build.
std::string PageState::disk_key(const std::string& signature) const {
  return "larkspan " + env_.version + "|frontend " + frontend_digest() + "|" + signature + "|plugin files " +
         plugin_files_stamp(env_.plugins);
}

std::optional<std::string> PageState::plugin_set() const {
  // The list is included beside the stamp because enabling or disabling a plug-in touches no file
  // in its folder.
  try {
    return db::get_setting("enabled_plugins", env_.plugins.config_db).value_or("") + "|" +
           plugin_files_stamp(env_.plugins);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string PageState::get_html_bytes() {
  // Held through the whole build: a second request arriving meanwhile waits, then finds matching
  // signatures and returns the fresh page without building again.
  std::lock_guard<std::mutex> lock(page_mu_);
  // Both values are taken before the build. If a setting or plug-in changes while the page is
  // being built, the older values are stored with it, and the next request sees the difference and
  // rebuilds.
  std::string sig = page_signature();
  std::optional<std::string> plugins = plugin_set();
  // Front-end files are not compared here: a change in them alone leaves the page in memory as it
  // is and only alters the disk key.
  if (html_ && enabled_sig_ == sig && served_plugins_ == plugins) return *html_;
  // The disk copy is tried only while no page is held; later changes always go through a build.
  if (!html_ && env_.frozen) {
    if (auto cached = load_disk_html_cache(disk_key(sig), env_.data_dir)) {
      html_ = std::move(*cached);
      enabled_sig_ = sig;
      served_plugins_ = plugins;
      log()->info("GUI HTML 从磁盘缓存加载 ({} bytes)", html_->size());
      return *html_;
    }
  }
  try {
    // Built into a local first, so an exception leaves the previous page and its signatures
    // untouched.
    std::string built = build_html(env_.plugins);
    html_ = std::move(built);
    enabled_sig_ = sig;
    served_plugins_ = plugins;
    log()->info("GUI HTML 重建 (enabled_plugins={}, {} bytes)", sig, html_->size());
    // Saved last: if this throws, the new page is already in place and is still returned.
    if (env_.frozen) save_disk_html_cache(disk_key(sig), *html_, env_.data_dir);
  } catch (const std::exception& e) {
    log()->error("GUI HTML 构建失败: {}", e.what());
    // With an older page at hand, that page is served and its old signatures stay, so each further
    // request tries the build again. Without one, the failure page is stored under the current
    // signatures and stays until one of them changes. It is never written to disk.
    if (!html_) {
      html_ = failure_page(e.what());
      enabled_sig_ = sig;
      served_plugins_ = plugins;
    }
  }
  return *html_;
}

bool PageState::stale() const {
  // The folders are scanned before the lock is taken, which keeps the lock short. A scan that
  // failed, now or when the page was made, counts as not stale.
  std::optional<std::string> plugins = plugin_set();
  std::lock_guard<std::mutex> lock(page_mu_);
  return html_ && plugins && served_plugins_ && *served_plugins_ != *plugins;
}

void PageState::bg_build_resources() {
  try {
    size_t html_size = get_html_bytes().size();
    // The file is read outside the lock, which covers just the assignment. If the icon fails
    // afterwards, the formula library stays available.
    std::string mj = read_frontend_file("lib/mathjax.js");
    {
      std::lock_guard<std::mutex> lock(res_mu_);
      mathjax_ = mj;
    }
    std::string icon = read_frontend_file_bytes("images/app_icon.ico");
    {
      std::lock_guard<std::mutex> lock(res_mu_);
      favicon_ = icon;
    }
    log()->info("后台资源构建完成 (HTML={}KB, MathJax={}KB)", html_size / 1024, mj.size() / 1024);
  } catch (const std::exception& e) {
    log()->error("后台资源构建失败: {}", e.what());
  }
  // Set even after a failure, since otherwise the loading page would reload forever. Coming last,
  // it also ensures that the real page is not handed out before /mathjax.js has been loaded or has
  // failed.
  ready_.store(true);
}

std::string PageState::mathjax() const {
  // The copy is made under the lock because this may be called before the ready flag is set, while
  // the build thread is assigning.
  std::lock_guard<std::mutex> lock(res_mu_);
  return mathjax_;
}

std::string PageState::favicon() const {
  std::lock_guard<std::mutex> lock(res_mu_);
  return favicon_;
}

std::optional<std::string> output_file_path(std::string_view target) {
  constexpr std::string_view kPrefix = "/output/";
  if (!str::starts_with(target, kPrefix)) return std::nullopt;
  std::string_view rest = target.substr(kPrefix.size());
  // The explicit length 3 is needed: without it the view would end at the NUL and not search for
  // it.
  if (rest.empty() || rest.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return std::nullopt;
  // Whole segments are compared, so "a..b.js" passes while "a/../b.js" is refused.
  for (const auto& seg : str::split(rest, "/"))
    if (seg == "..") return std::nullopt;
  fs::path base = "lib/output";
  fs::path p = (base / std::string(rest)).lexically_normal();
  fs::path rel = p.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  // For example, "/output/jax/a.js" becomes "lib/output/jax/a.js", with forward slashes on every
  // platform.
  return (base / rel).generic_string();
}

bool handle_page_request(PageState& state, int port, server::Request& req) {
  server::ResponseWriter res(req.connection());
  // No page of another site may frame the window's page (or any answer here).
  res.on_headers_done([](server::ResponseWriter& r) { server::allow_same_origin_frames_only(r); });
  // The header hook is registered before this call, so it applies to whichever answer is chosen.
  answer(state, port, req, res);
  res.flush();
  return false;  // one request per connection
}

// There is no parsed request here, so neither host nor method is checked and the reply is the same
// for all.
void send_page_bad_head(server::HttpConnection& conn) {
  server::ResponseWriter res(conn);
  res.on_headers_done([](server::ResponseWriter& r) { server::allow_same_origin_frames_only(r); });
  send_error_reply(res, 400);
  res.flush();
}

PageServer::PageServer(PageState& state) {
  // The socket is bound here once and kept: probing a port and binding it
  // again later could lose it to another program in between.
  auto port = std::make_shared<std::atomic<int>>(0);
  server::ConnectionLimits limits = server::ConnectionLimits::from_environment();
  // The environment can shorten the timeout but not lengthen it past ten seconds: 3 s stays 3 s,
  // 60 s becomes 10 s.
  limits.io_timeout = std::min(limits.io_timeout, std::chrono::milliseconds(10000));
  // The system picks the port, so it is known only after construction, yet the handler passed in
  // needs it. Both therefore share an atomic that is filled in below. The handler keeps a
  // reference to state, which must outlive this server.
  http_ = std::make_unique<server::ThreadedHTTPServer>(
      "127.0.0.1", 0,
      [&state, port](server::Request& req) { return handle_page_request(state, *port, req); },
      [](server::HttpConnection& conn, const server::HeadError&) { send_page_bad_head(conn); }, limits);
  // Must come before the thread starts, or own_host would compare against port 0 and refuse the
  // first requests.
  port->store(http_->port());
  http_->set_refusal([](server::HttpConnection& conn) {
    log()->warn("GUI HTTP: 拒绝另一位用户的程序的连接 ({}:{})", conn.peer_ip(), conn.peer_port());
    server::ResponseWriter res(conn);
    send_error_reply(res, 403, "拒绝访问：本页面只提供给本机当前用户的程序");
    // The other side may already be gone; a failed write of this refusal is of no interest and
    // must not leave the callback.
    try {
      res.flush();
    } catch (...) {
    }
  });
  thread_ = std::thread([this] {
    // An exception that left the thread function would end the whole process, so it is logged here
    // instead.
    try {
      http_->serve_forever();
    } catch (const std::exception& e) {
      log()->error("GUI HTTP Server 异常退出: {}", e.what());
    }
  });
}

PageServer::~PageServer() {
  // Shutdown has to come before the join, because the thread stays inside serve_forever until told
  // to stop.
  http_->shutdown();
  if (thread_.joinable()) thread_.join();
}

// Uses the numeric address the socket is bound to, one of the two hosts that own_host accepts.
std::string PageServer::url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/index.html"; }

}  // namespace larkspan::gui
