// The script bridge object: back end, notices, update, dialogs, settings and
// window placement.
#include "larkspan/gui/gui_api.h"

#include <curl/curl.h>

#include <cmath>

#include "larkspan/common/crypto.h"
#include "larkspan/common/logging.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/settings.h"
#include "larkspan/gui/file_methods.h"
#include "larkspan/gui/placement.h"

namespace fs = std::filesystem;

namespace larkspan::gui {

namespace {

// Looks the logger up on each call, so nothing here holds one before logging is set up.
std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.gui"); }

// The write callback for libcurl, which may call it several times for one body, so it appends. The
// returned count must equal the bytes offered; any other number makes libcurl abort the transfer
// with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET with a time-out; the body of a 200 answer, none otherwise.
std::optional<std::string> get_200(const std::string& url, long timeout_ms) {
  CURL* c = curl_easy_init();
  if (!c) return std::nullopt;
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for its time-outs, which a program with several threads
  // needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Read before the clean-up, since the handle owns the answer's details. The status stays 0 when
  // no answer came.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return body;
}

// A value the page registered: it is kept, but it cannot be called.
[[noreturn]] void not_callable() { throw std::runtime_error("回调不可调用"); }

// Turns a number or text from the page into a whole number. Fractions are cut toward zero, so
// 812.9 gives 812 and -3.7 gives -3; NaN and the infinities give none, as they have no whole value
// to convert to. Null, booleans, lists and objects also give none.
std::optional<long long> whole(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) return parse_whole_number(v.get<std::string>());
  return std::nullopt;
}

std::string py_opt(const std::optional<long long>& v) { return v ? std::to_string(*v) : "None"; }
const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace

GuiAPI::GuiAPI(Backend& c, std::string v, std::function<fs::path()> config_db)
    : controller(c), version(std::move(v)), config_db_(std::move(config_db)) {
  // From here on, a change reported by the back end reaches the status callbacks through
  // on_backend_status_change, which swallows their exceptions.
  controller.on_status_change([this](bool running) { on_backend_status_change(running); });
}

GuiAPI::~GuiAPI() {
  // A save already running uses this object: wait for it (outside the lock
  // it takes).
  std::vector<std::shared_ptr<OneShotTimer>> timers;
  {
    std::lock_guard<std::mutex> g(place_mu_);
    timers = std::move(fired_timers_);
    if (save_timer_) timers.push_back(std::move(save_timer_));
  }
  // save_window_state locks place_mu_ to copy the last size and position, so waiting with that
  // lock held would leave both threads waiting for each other.
  for (auto& t : timers) t->cancel_and_wait();
}

void GuiAPI::set_window(platform::WebWindow* w) {
  std::lock_guard<std::mutex> g(win_mu_);
  window_ = w;
}

platform::WebWindow* GuiAPI::window() const {
  std::lock_guard<std::mutex> g(win_mu_);
  return window_;
}

void GuiAPI::set_update_checker(UpdateSource* source) {
  // A null source is only stored; check_update then answers with an error entry instead of asking
  // it.
  if (source) {
    source->on_result = [this](const std::optional<Json>& p) { on_update_result(p); };
    source->on_error = [this](const std::string& e) { emit_log("更新检查失败: " + e, "warning"); };
  }
  update_checker_ = source;
}

// ---------------------------------------------------------------- notices

void GuiAPI::add_log_callback(LogCallback cb) {
  std::lock_guard<std::mutex> g(cb_mu_);
  log_callbacks_.push_back(std::move(cb));
}
void GuiAPI::add_status_callback(StatusCallback cb) {
  std::lock_guard<std::mutex> g(cb_mu_);
  status_callbacks_.push_back(std::move(cb));
}
void GuiAPI::add_update_callback(UpdateCallback cb) {
  std::lock_guard<std::mutex> g(cb_mu_);
  update_callbacks_.push_back(std::move(cb));
}

void GuiAPI::on_log(const Json& cb) {
  // A null from the page registers nothing. Any other value adds a stub that throws when called;
  // emit_log swallows that, so the other log callbacks still get their message.
  if (!cb.is_null()) add_log_callback([](const std::string&, const std::string&) { not_callable(); });
}
void GuiAPI::on_status(const Json& cb) {
  // Unlike the log stub, this one can be felt: notify_status_direct lets its exception out, so a
  // later start, stop or restart ends there, after the back end has acted and before the closing
  // log message.
  if (!cb.is_null()) add_status_callback([](bool) { not_callable(); });
}
void GuiAPI::on_update(const Json& cb) {
  if (!cb.is_null()) add_update_callback([](const Json&) { not_callable(); });
}

void GuiAPI::emit_log(const std::string& msg, const std::string& level) {
  // snapshot copies the list under cb_mu_ and lets the lock go before the calls. A callback may
  // therefore register another one without a deadlock; the new one is first called at the next
  // notice.
  for (auto& cb : snapshot(log_callbacks_)) {
    try {
      cb(msg, level);
    } catch (...) {
    }
  }
}

void GuiAPI::on_backend_status_change(bool running) {
  for (auto& cb : snapshot(status_callbacks_)) {
    try {
      cb(running);
    } catch (...) {
    }
  }
}

void GuiAPI::notify_status_direct(bool running) {
  // Has no try block, so the first callback that throws also keeps the later ones from being
  // called.
  for (auto& cb : snapshot(status_callbacks_)) cb(running);
}

void GuiAPI::on_update_result(const std::optional<Json>& payload) {
  // Callbacks get a JSON null when the check brought no payload. Otherwise they get a copy without
  // file_size, and the payload of the caller keeps that entry.
  Json p = nullptr;
  if (payload) {
    p = *payload;
    p.erase("file_size");
  }
  for (auto& cb : snapshot(update_callbacks_)) {
    try {
      cb(p);
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------- back end

Json GuiAPI::get_info() {
  Json out = Json::object();
  out["version"] = version;
  out["port"] = controller.port();
  out["data_dir"] = controller.data_dir();
  out["server_exe"] = controller.server_exe();
  out["running"] = controller.is_running();
  // Only when another user's program holds the port: the page says why.
  if (auto problem = controller.port_problem()) out["port_problem"] = *problem;
  return out;
}

Json GuiAPI::preload_page_asset(const Json& asset_paths) {
  // Null asks for the one default asset. The answer has one entry per path in the same order, with
  // null for a failure, so the page can match them by index: ["/a.png", "b c"] gives the text of
  // a.png, then null.
  Json paths = asset_paths.is_null() ? Json::array({"live2d/placeholder.json"}) : asset_paths;
  // A wrong argument type throws and ends the whole call, whereas a failed download costs only its
  // own entry.
  if (!paths.is_array()) throw std::invalid_argument("asset_paths 必须是列表");
  std::string base = "http://127.0.0.1:" + std::to_string(controller.port()) + "/api/assets/";
  Json out = Json::array();
  for (const auto& entry : paths) {
    if (!entry.is_string()) throw std::invalid_argument("资源路径必须是文本");
    std::string name = entry.get<std::string>();
    // The base address already ends in a slash, so leading ones are dropped: "//live2d/a.json"
    // becomes "live2d/a.json". A name of slashes alone becomes empty and requests the base address
    // itself.
    size_t lead = name.find_first_not_of('/');
    name = lead == std::string::npos ? std::string() : name.substr(lead);
    bool unsafe = false;
    // The bytes are read as unsigned, so the bytes of non-ASCII UTF-8 text (0x80 and up) pass. As
    // signed values they would be negative and fall under the 0x20 limit.
    for (unsigned char c : name)
      if (c <= 0x20 || c == 0x7F) unsafe = true;
    if (unsafe) {
      out.push_back(nullptr);
      continue;
    }
    // Downloads run one after another with up to 10 seconds each, so three dead assets can hold
    // the caller for 30 seconds.
    auto body = get_200(base + name, 10000);
    if (body) {
      out.push_back(base64_encode(*body));
    } else {
      out.push_back(nullptr);
    }
  }
  return out;
}

void GuiAPI::start() {
  emit_log("正在启动后端...", "info");
  bool ok = controller.start();
  // Reports what the back end says about itself now, not the result of the call, so the two can
  // differ: a failed start with a back end still running shows as running.
  notify_status_direct(controller.is_running());
  emit_log(ok ? "后端启动成功" : "后端启动失败", ok ? "success" : "error");
}

void GuiAPI::stop() {
  emit_log("正在停止后端...", "info");
  bool ok = controller.stop();
  // Passes a fixed false rather than asking is_running as start and restart do.
  notify_status_direct(false);
  emit_log(ok ? "后端已停止" : "后端停止失败", ok ? "success" : "error");
}

void GuiAPI::restart() {
  emit_log("正在重启后端...", "info");
  bool ok = controller.restart();
  notify_status_direct(controller.is_running());
  emit_log(ok ? "后端重启成功" : "后端重启失败", ok ? "success" : "error");
}

bool GuiAPI::check_health() { return controller.is_running(); }

// Runs the check on the calling thread and returns its result directly, without going through
// on_update_result; the update callbacks are not called here, and file_size is not removed.
Json GuiAPI::check_update() {
  if (!update_checker_) return Json{{"has_update", false}, {"error", "更新检查未初始化"}};
  auto info = update_checker_->check_sync();
  if (!info) return Json{{"has_update", false}};
  return *info;
}

// ---------------------------------------------------------------- dialogs, settings

std::optional<std::string> GuiAPI::save_file_dialog(const std::string& default_name, const Json& file_types,
                                                    const std::string& directory) {
  // window() releases its lock on return, so win_mu_ is not held while the dialog is open and
  // other threads can still fetch the pointer.
  auto* w = window();
  if (!w) {
    log()->warn("save_file_dialog: window 未就绪");
    return std::nullopt;
  }
  try {
    platform::DialogRequest r;
    r.kind = platform::DialogKind::Save;
    r.filters = format_file_types(file_types);
    r.default_name = default_name;
    r.directory = directory;
    auto answer = w->show_file_dialog(r);
    // No answer, an empty list and an empty first path all count as no choice. Only the first path
    // is returned.
    if (!answer || answer->empty() || answer->front().empty()) return std::nullopt;
    return answer->front();
  } catch (const std::exception& e) {
    log()->error("save_file_dialog 失败: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> GuiAPI::open_file_dialog(const Json& file_types) {
  auto* w = window();
  if (!w) {
    log()->warn("open_file_dialog: window 未就绪");
    return std::nullopt;
  }
  try {
    platform::DialogRequest r;
    r.kind = platform::DialogKind::Open;
    r.filters = format_file_types(file_types);
    auto answer = w->show_file_dialog(r);
    if (!answer || answer->empty() || answer->front().empty()) return std::nullopt;
    return answer->front();
  } catch (const std::exception& e) {
    log()->error("open_file_dialog 失败: {}", e.what());
    return std::nullopt;
  }
}

fs::path GuiAPI::get_config_db() const {
  if (config_db_) return config_db_();
  return db::get_data_dir() / "data" / "user_config.db";
}

std::optional<std::string> GuiAPI::get_user_setting(const std::string& key) {
  return db::get_setting(key, get_config_db());
}

void GuiAPI::set_user_setting(const std::string& key, const Json& value) {
  // Text is stored as it stands, because dump would add quotes: "dark" is kept as dark. Other
  // values are stored as their JSON text, such as true or 12, and null passes on an empty
  // optional.
  std::optional<std::string> text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (!value.is_null()) {
    text = value.dump();
  }
  db::set_setting(key, text, get_config_db());
}

// ---------------------------------------------------------------- placement

void GuiAPI::persist_window_geometry(std::optional<long long> x, std::optional<long long> y, long long width,
                                      long long height, bool maximized) {
  fs::path path;
  try {
    // Worked out once so that all the values below go to the same database, even if config_db_
    // would answer differently on a later call.
    path = get_config_db();
    db::set_setting("gui_window_width", std::to_string(width), path);
    db::set_setting("gui_window_height", std::to_string(height), path);
    // The position is written only as a valid pair. Otherwise the size is still saved and the
    // position stored earlier stays in place.
    if (x && y && are_window_coords_valid(*x, *y)) {
      db::set_setting("gui_window_x", std::to_string(*x), path);
      db::set_setting("gui_window_y", std::to_string(*y), path);
    }
    db::set_setting("gui_window_maximized", maximized ? "1" : "0", path);
    log()->debug("窗口状态已保存: x={} y={} {}x{} maximized={} (db={})", py_opt(x), py_opt(y), width, height,
                 py_bool(maximized), path.string());
  } catch (const std::exception& e) {
    log()->warn("保存窗口状态失败: {} (db={})", e.what(), get_config_db().string());
  }
}

// Tries the sources from best to worst: the full placement, then the plain bounds, then the last
// size and position seen by debounced_save_window_state. Only the first one knows whether the
// window is maximized.
void GuiAPI::save_window_state() {
  auto* w = window();
  if (w) {
    std::optional<platform::Placement> pl;
    try {
      // An exception here leaves the placement empty, which leads to the fallback below just as a
      // zero size does.
      pl = w->get_placement();
    } catch (...) {
    }
    if (pl && pl->width > 0 && pl->height > 0) {
      persist_window_geometry(pl->x, pl->y, pl->width, pl->height, pl->maximized);
      return;
    }
  }
  std::optional<long long> width, height, x, y;
  if (w) {
    try {
      if (auto b = w->bounds()) {
        width = b->width;
        height = b->height;
        // Taken only as a pair, so that one coordinate from the window is never joined with one
        // from another source.
        if (b->x && b->y) {
          x = *b->x;
          y = *b->y;
        }
      }
    } catch (...) {
    }
  }
  std::optional<std::pair<long long, long long>> ls, lp;
  {
    // The lock covers only the copying. Holding it during the database writes would make
    // debounced_save_window_state wait for them.
    std::lock_guard<std::mutex> g(place_mu_);
    ls = last_size_;
    lp = last_pos_;
  }
  // One missing side replaces both. With a width of 800, no height and a last size of 1200x700,
  // the result is 1200x700, not 800x700.
  if ((!width || !height) && ls) {
    width = ls->first;
    height = ls->second;
    log()->debug("window 几何不可靠，使用 _last_size 兜底: {}x{}", *width, *height);
  }
  if ((!x || !y) && lp) {
    x = lp->first;
    y = lp->second;
    log()->debug("window 坐标不可靠，使用 _last_pos 兜底: ({}, {})", *x, *y);
  }
  if (!width || !height) {
    log()->debug("无可用窗口几何信息，跳过保存");
    return;
  }
  // last_size_ holds positive numbers only, so this catches bounds from the window such as 0x0.
  if (*width <= 0 || *height <= 0) {
    log()->debug("窗口几何尺寸非法({}x{})，跳过保存", *width, *height);
    return;
  }
  // The position may still be none here, in which case only the size is saved. The maximized state
  // is unknown on this path and is stored as false.
  persist_window_geometry(x, y, *width, *height, false);
}

void GuiAPI::restore_window_state() {
  try {
    fs::path path = get_config_db();
    auto sw = db::get_setting("gui_window_width", path);
    auto sh = db::get_setting("gui_window_height", path);
    auto sx = db::get_setting("gui_window_x", path);
    auto sy = db::get_setting("gui_window_y", path);
    auto sm = db::get_setting("gui_window_maximized", path);
    bool maximized = sm && *sm == "1";
    // Without two plain digit strings nothing is restored; "-800" or "80px" fails the test. A
    // number too long for stoll throws and ends in the catch below.
    if (!sw || !sh || !all_digits(*sw) || !all_digits(*sh)) return;
    long long width = std::stoll(*sw), height = std::stoll(*sh);
    // Reads a stored coordinate, which may be negative on a screen left of or above the main one.
    // "-1920" gives i = 1 and the value -1920; "12a" and "-" give none; "--5" gives i = 2 and
    // throws, which ends the whole restore.
    auto coord = [](const std::optional<std::string>& s) -> std::optional<long long> {
      if (!s || s->empty()) return std::nullopt;
      size_t i = s->find_first_not_of('-');
      if (i == std::string::npos || !all_digits(s->substr(i))) return std::nullopt;
      if (i > 1) throw std::invalid_argument("invalid literal for int() with base 10: '" + *s + "'");
      return std::stoll(*s);
    };
    auto x = coord(sx), y = coord(sy);
    if (!x || !y) {
      log()->info("无保存坐标，仅恢复窗口大小 {}x{}（位置保持系统默认）", width, height);
      return;
    }
    if (!are_window_coords_valid(*x, *y)) {
      log()->info("保存坐标 ({}, {}) 已失效，仅恢复大小", *x, *y);
      return;
    }
    auto* w = window();
    platform::Placement p{static_cast<int>(*x), static_cast<int>(*y), static_cast<int>(width),
                          static_cast<int>(height), maximized};
    if (w && w->set_placement(p))
      log()->info("已恢复窗口布局: x={} y={} {}x{} maximized={}", *x, *y, width, height, py_bool(maximized));
  } catch (const std::exception& e) {
    log()->debug("恢复窗口布局失败（可忽略）: {}", e.what());
  }
}

void GuiAPI::debounced_save_window_state(std::optional<Json> width, std::optional<Json> height,
                                          std::optional<Json> x, std::optional<Json> y) {
  // Each call replaces the waiting timer, so a burst gives one save. With the default delay of 200
  // ms, calls at 0, 50 and 120 ms lead to a save at about 320 ms.
  std::shared_ptr<OneShotTimer> timer =
      std::make_shared<OneShotTimer>(debounce_delay, [this] { save_window_state(); });
  std::lock_guard<std::mutex> g(place_mu_);
  // Size and position are updated independently, so a caller may pass just one pair. A pair that
  // fails its checks leaves the last good one in place as the fallback for save_window_state.
  if (width && height) {
    auto w = whole(*width), h = whole(*height);
    if (w && h && *w > 0 && *h > 0) last_size_ = std::make_pair(*w, *h);
  }
  if (x && y) {
    auto a = whole(*x), b = whole(*y);
    if (a && b && are_window_coords_valid(*a, *b)) last_pos_ = std::make_pair(*a, *b);
  }
  if (save_timer_) {
    save_timer_->cancel();
    // One that fired may still be saving; the destructor waits for it.
    if (save_timer_->running()) fired_timers_.push_back(save_timer_);
  }
  // Drops the timers whose save has finished, so the list does not grow over a long run.
  std::erase_if(fired_timers_, [](const auto& t) { return !t->running(); });
  save_timer_ = timer;
  save_timer_->start();
}

void GuiAPI::cancel_save_timer() {
  std::lock_guard<std::mutex> g(place_mu_);
  if (save_timer_) {
    save_timer_->cancel();
    save_timer_.reset();
  }
}

}  // namespace larkspan::gui
