// The desktop window's loopback page server and the page it serves.
//
// PageState holds the assembled page (in memory under its signature, and in
// installed runs on disk too), the formula library and the icon bytes, and
// the ready flag. The page is first built by bg_build_resources() on a thread
// of its own; until that has finished, page requests get a loading page that
// reloads itself every 300 ms. Afterwards every page request recomputes the
// signature (the stored enabled_plugins text plus the config-injected plug-in
// settings) and a stamp of the plug-in folders (their manifests and front-end
// files), and rebuilds the page only when either changed. One lock serialises
// page production, so connections may be served on threads of their own.
//
// PageServer binds 127.0.0.1 on a port the system picks, once, and keeps that
// socket for its whole life. It answers GET only (501 otherwise), and only
// requests whose Host is 127.0.0.1:<its port> or localhost:<its port> (403
// otherwise); the page is same-origin, so no CORS header is sent, and every
// answer forbids framing by another origin (X-Frame-Options and the
// frame-ancestors policy). Each request is read as a server::Request and answered through a
// server::ResponseWriter.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "larkspan/gui/plugin_frontend.h"
#include "larkspan/http/http_server.h"

namespace larkspan::gui {

// What the page state reads besides the front-end store.
struct PageEnvironment {
  std::filesystem::path data_dir;  // the application root (disk copy, data/user_config.db)
  PluginSources plugins;
  bool frozen = false;             // installed run: the disk copy is used
  std::string version;             // program version, part of the disk copy's key
};
// The process's own: get_data_dir(), the plug-in search folders, is_frozen().
PageEnvironment default_page_environment();

namespace detail {
// The fixed loading page (UTF-8, under 1 KB).
std::string get_loading_html();
}  // namespace detail
// The page shown when the first build fails; `error` has & and < escaped.
std::string failure_page(std::string_view error);

// A digest of every front-end file that feeds the page (all files of the
// front-end folder except lib/), stable across calls while they are unchanged.
std::string frontend_digest();

class PageState {
 public:
  explicit PageState(PageEnvironment env);

  // The page signature; the empty text when it cannot be worked out.
  std::string page_signature() const;
  // The key of the disk copy: the program version, the front-end digest, the
  // signature and the stamp of the plug-in folders.
  std::string disk_key(const std::string& signature) const;

  // The current page, rebuilt when the signature changed (see above).
  std::string get_html_bytes();
  // Whether the page served last holds another set of plug-ins than the
  // folders and the enabled list now give (a plug-in was enabled, disabled,
  // installed, updated or removed since). False before the first page.
  bool stale() const;
  // The page build thread's body: the page, then MathJax and the icon; sets
  // the ready flag last, whatever happened.
  void bg_build_resources();

  bool ready() const { return ready_.load(); }
  std::string mathjax() const;
  std::string favicon() const;

 private:
  // The enabled list and the stamp of the plug-in folders' manifests and
  // front-end files; none when they cannot be read.
  std::optional<std::string> plugin_set() const;

  PageEnvironment env_;
  mutable std::mutex page_mu_;
  std::optional<std::string> html_;
  std::optional<std::string> enabled_sig_;
  std::optional<std::string> served_plugins_;  // plugin_set() of the page served
  mutable std::mutex res_mu_;
  std::string mathjax_;
  std::string favicon_;
  std::atomic<bool> ready_{false};
};

// The path below the front-end folder for a "/output/..." target
// ("lib/output/..."), or none when it is not a plain path inside lib/output/
// (a ".." segment, a backslash, a colon, a NUL, nothing after the folder).
std::optional<std::string> output_file_path(std::string_view target);

// Answers one request for a server on `port`; false: the connection ends.
bool handle_page_request(PageState& state, int port, server::Request& req);
// The 400 page for a head the HTTP layer refused.
void send_page_bad_head(server::HttpConnection& conn);

class PageServer {
 public:
  // Binds 127.0.0.1:0 and starts serving on a background thread. Throws
  // server::BindError when no socket can be bound.
  explicit PageServer(PageState& state);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return http_->port(); }
  // "http://127.0.0.1:<port>/index.html"
  std::string url() const;

 private:
  std::unique_ptr<server::ThreadedHTTPServer> http_;
  std::thread thread_;
};

}  // namespace larkspan::gui
