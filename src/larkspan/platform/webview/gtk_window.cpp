// The web-view window on GTK 3 with WebKitGTK 4.1.
//
// Calls from other threads are carried to the GTK main context with
// g_main_context_invoke and waited for. The page's bridge calls arrive as
// script messages on the channel "larkspan"; answers go back through
// window.larkspan._reply. The normal rectangle is remembered from
// configure events while the window is neither maximized nor minimized.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#if defined(LARKSPAN_HAVE_X11) && defined(GDK_WINDOWING_X11)
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// Guards both the I/O error handler and the code that installs it, so the two are built together
// or not at all.
#define LARKSPAN_X11_DISPLAY_LOSS 1
#endif

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "larkspan/common/detached.h"
#include "larkspan/common/logging.h"
#include "larkspan/platform/dialog_filter.h"
#include "larkspan/platform/web_window.h"

namespace larkspan::platform {

namespace {

// Set by init_web_toolkit and read without a lock, so it must be written before other threads call
// in.
std::thread::id g_ui_thread;
// Set when gtk_main returns or the display is lost, and never cleared: the process gets one event
// loop.
std::atomic<bool> g_loop_done{false};

class GtkWebWindow;
// The program's one window, for the display's I/O error handler.
std::atomic<GtkWebWindow*> g_window{nullptr};

bool on_ui_thread() { return std::this_thread::get_id() == g_ui_thread; }

// Runs fn on the UI thread and waits for its result. Once the event loop has
// ended nothing runs there any more: the call then fails.
template <typename F>
auto on_ui(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  // Queueing here would deadlock: this thread would wait for a job that only its own loop can run.
  if (on_ui_thread()) return fn();
  // Shared by the waiting caller and the queued callback, because either may finish with it last.
  // `run` refers to `fn` on the caller's stack, so it must not start once the caller has left;
  // `abandoned`, read and written under `m`, ensures that.
  struct Job {
    std::mutex m;
    bool abandoned = false;
    std::function<void()> run;
    std::promise<R> done;
  };
  auto job = std::make_shared<Job>();
  // Captures the job as a plain pointer: a shared_ptr kept inside the job's own function would be
  // a cycle and never be freed. The callback's holder keeps the job alive while this runs.
  job->run = [&fn, j = job.get()] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        j->done.set_value();
      } else {
        j->done.set_value(fn());
      }
    } catch (...) {
      // Hands the exception to the caller through fut.get() instead of letting it unwind through
      // GLib's C frames.
      j->done.set_exception(std::current_exception());
    }
  };
  auto fut = job->done.get_future();
  if (g_loop_done) throw std::runtime_error("窗口已关闭");
  g_main_context_invoke(
      nullptr,
      +[](gpointer p) -> gboolean {
        auto* holder = static_cast<std::shared_ptr<Job>*>(p);
        {
          // Held for the whole of fn, so a caller that wants to give up has to wait until fn no
          // longer uses its stack.
          std::lock_guard<std::mutex> g((*holder)->m);
          if (!(*holder)->abandoned) (*holder)->run();
        }
        delete holder;
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Job>(job));
  // Polls because nothing completes the promise when the loop ends: a job queued too late would
  // otherwise keep its caller waiting forever.
  while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (g_loop_done) {
      std::lock_guard<std::mutex> g(job->m);
      // The job may have finished between the timeout and taking the lock; its result is then
      // returned rather than thrown away.
      if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      // A callback dispatched after this skips fn, whose captured references die as the exception
      // leaves the caller.
      job->abandoned = true;
      throw std::runtime_error("窗口已关闭");
    }
  }
  return fut.get();
}

// Runs fn on a thread of its own; a failure there is logged, never fatal.
void detached(const char* what, std::function<void()> fn) { run_detached("larkspan.gui", what, std::move(fn)); }

bool starts_with_origin(const char* uri, const std::string& origin) {
  if (!uri || origin.empty()) return false;
  std::string u(uri);
  return u.size() > origin.size() && u.compare(0, origin.size(), origin) == 0 && u[origin.size()] == '/';
}

// The static members are GTK and WebKit signal handlers that get the object as their last
// argument. A close runs on_delete, then GTK destroys the window, on_destroy clears alive_ and
// quits the loop, and run() returns. The object outlives its widget, so members check alive_
// before touching window_ or view_.
class GtkWebWindow final : public WebWindow {
 public:
  explicit GtkWebWindow(const WindowOptions& o) : opts_(o) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, o.title.c_str());
    gtk_window_set_default_size(window_, o.width, o.height);
    gtk_window_set_resizable(window_, o.resizable);
    GdkGeometry geo{};
    geo.min_width = o.min_width;
    geo.min_height = o.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
    if (o.x && o.y) {
      gtk_window_move(window_, *o.x, *o.y);
    } else {
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    // Gives get_placement an answer before the first configure event; the position stays absent
    // unless the options set it.
    normal_ = Placement{o.x, o.y, o.width, o.height, false};

    WebKitWebsiteDataManager* data = nullptr;
    if (!o.profile_dir.empty()) {
      std::string base = o.profile_dir.string();
      std::string cache = (o.profile_dir / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    }
    WebKitWebContext* ctx = data ? webkit_web_context_new_with_website_data_manager(data)
                                 : webkit_web_context_get_default();
    // This reference belongs to the object and is dropped in the destructor; the view takes its
    // own.
    content_ = webkit_user_content_manager_new();
    if (!o.bridge_script.empty()) {
      WebKitUserScript* script = webkit_user_script_new(
          o.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
          nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    }
    // Connected before the channel is registered, so no message can arrive without a listener.
    g_signal_connect(content_, "script-message-received::larkspan", G_CALLBACK(&GtkWebWindow::on_message), this);
    webkit_user_content_manager_register_script_message_handler(content_, "larkspan");
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                         content_, nullptr));
    // The view holds its own references by now. The default context, used when there is no profile
    // folder, is not ours to release.
    if (data) {
      g_object_unref(ctx);
      g_object_unref(data);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, o.debug);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkWebWindow::on_context_menu), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebWindow::on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWebWindow::on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWebWindow::on_state), this);
    // Set last, since the display's error handler may use the window as soon as it finds it here.
    g_window = this;
  }

  ~GtkWebWindow() override {
    GtkWebWindow* self = this;
    // Clears the pointer only if it still names this window.
    g_window.compare_exchange_strong(self, nullptr);
    // These sources carry a pointer to this object and must not fire after it is gone.
    for (guint id : signal_sources_) g_source_remove(id);
    if (content_) g_object_unref(content_);
  }

  void run() override {
    // SIGTERM and Ctrl-C close the window as its close button does, so the
    // closing handler releases what the program started. The sources stay
    // until the window object goes: a second signal while the program
    // cleans up is caught and ignored, not a kill in the middle of it.
    for (int sig : {SIGTERM, SIGINT})
      signal_sources_.push_back(g_unix_signal_add(sig, &GtkWebWindow::on_stop_signal, this));
    webkit_web_view_load_uri(view_, opts_.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_main();
    // Set before the queue is drained, so new calls from workers fail at once instead of being
    // queued behind a loop that has ended.
    g_loop_done = true;
    // Dispatches what is still queued without blocking. Waiting callers get their answers, mostly
    // empty ones because alive_ is false, and the callbacks free what they hold.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Feeds GTK a delete event of its own making, so on_delete runs just as for the close button.
  // From a worker thread this returns without waiting for the close.
  void request_close() override {
    g_main_context_invoke(
        nullptr,
        +[](gpointer p) -> gboolean {
          auto* self = static_cast<GtkWebWindow*>(p);
          // The window may have been destroyed between the request and this callback.
          if (self->alive_) {
            GdkEvent* ev = gdk_event_new(GDK_DELETE);
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(self->window_));
            // gdk_event_free drops a reference to the event's window, so the event needs one of
            // its own. A window not realized yet has no GdkWindow.
            ev->any.window = gw ? GDK_WINDOW(g_object_ref(gw)) : nullptr;
            ev->any.send_event = TRUE;
            // When on_delete returns FALSE, GTK destroys the window as part of this call.
            gtk_main_do_event(ev);
            gdk_event_free(ev);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Needs no trip to the UI thread, as opts_ does not change after construction.
  std::string title() const override { return opts_.title; }

  void reload() override {
    if (g_loop_done) return;
    g_main_context_invoke(
        nullptr,
        +[](gpointer p) -> gboolean {
          auto* self = static_cast<GtkWebWindow*>(p);
          // Checked again here because the window can close after the call was queued.
          if (self->alive_ && !g_loop_done) webkit_web_view_reload(self->view_);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  std::optional<Bounds> bounds() override {
    return on_ui([this]() -> std::optional<Bounds> {
      // A destroyed window has no bounds; its widget must not be asked.
      if (!alive_) return std::nullopt;
      Bounds b;
      gtk_window_get_size(window_, &b.width, &b.height);
      if (position_known()) {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        b.x = x;
        b.y = y;
      }
      return b;
    });
  }

  std::optional<Placement> get_placement() override {
    return on_ui([this]() -> std::optional<Placement> {
      if (!alive_) return std::nullopt;
      std::lock_guard<std::mutex> g(mu_);
      // Answers the remembered rectangle, not the current one: a window of 800x700 that was then
      // maximized still reports 800x700, with `maximized` true, so restoring it later gives the
      // right size.
      Placement p = normal_;
      p.maximized = maximized_;
      // configure events store some position even on Wayland, where it means nothing, so it is
      // removed here.
      if (!position_known()) p.x = p.y = std::nullopt;
      return p;
    });
  }

  bool set_placement(const Placement& p) override {
    return on_ui([this, p]() -> bool {
      // A size of zero or less changes nothing and answers false.
      if (!alive_ || p.width <= 0 || p.height <= 0) return false;
      // Left first, so that the resize and move below apply to the normal rectangle.
      if (maximized_) gtk_window_unmaximize(window_);
      gtk_window_resize(window_, p.width, p.height);
      if (p.x && p.y && position_known()) gtk_window_move(window_, *p.x, *p.y);
      {
        // Recorded here because GTK reports the change only later, through configure events, and
        // on_configure ignores those that arrive once the window is maximized. The lock covers the
        // fields alone: on_configure and on_state take the same non-recursive mutex, so a GTK call
        // under it that ran one of them would deadlock.
        std::lock_guard<std::mutex> g(mu_);
        normal_.width = p.width;
        normal_.height = p.height;
        if (p.x && p.y) {
          normal_.x = p.x;
          normal_.y = p.y;
        }
      }
      // Comes last, so the window has its normal size to return to.
      if (p.maximized) gtk_window_maximize(window_);
      return true;
    });
  }

  std::optional<std::vector<std::string>> show_file_dialog(const DialogRequest& r) override {
    std::vector<DialogFilter> filters;
    // Parsed on the calling thread before any widget exists, so a refused filter leaves no dialog
    // behind.
    for (const auto& text : r.filters) {
      auto f = parse_dialog_filter(text);
      if (!f) throw std::invalid_argument("无效的文件类型过滤器: " + text);
      filters.push_back(*f);
    }
    return on_ui([&]() -> std::optional<std::vector<std::string>> {
      bool save = r.kind == DialogKind::Save;
      // Without a live window the dialog opens with no parent.
      GtkWidget* dlg = gtk_file_chooser_dialog_new(
          save ? "保存" : "打开", alive_ ? window_ : nullptr,
          save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "取消", GTK_RESPONSE_CANCEL,
          save ? "保存" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* ch = GTK_FILE_CHOOSER(dlg);
      if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(ch, TRUE);
        if (!r.default_name.empty()) gtk_file_chooser_set_current_name(ch, r.default_name.c_str());
      }
      if (!r.directory.empty()) gtk_file_chooser_set_current_folder(ch, r.directory.c_str());
      for (const auto& f : filters) {
        GtkFileFilter* ff = gtk_file_filter_new();
        // The label shows its patterns: "Images" with "*.png" and "*.jpg" becomes "Images
        // (*.png;*.jpg)".
        std::string name = f.label + " (";
        for (size_t i = 0; i < f.patterns.size(); ++i) name += (i ? ";" : "") + f.patterns[i];
        name += ")";
        gtk_file_filter_set_name(ff, name.c_str());
        // As a glob, "*.*" needs a dot and would hide a file such as "Makefile"; "*" shows every
        // file.
        for (const auto& pat : f.patterns) gtk_file_filter_add_pattern(ff, pat == "*.*" ? "*" : pat.c_str());
        gtk_file_chooser_add_filter(ch, ff);
      }
      std::optional<std::vector<std::string>> out;
      // Runs a nested event loop until the user answers, so other UI work goes on while this call
      // waits.
      if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        char* name = gtk_file_chooser_get_filename(ch);
        // A choice without a local path gives null and then counts as cancelled. Multiple
        // selection is not turned on, so the list holds at most one path.
        if (name) {
          out = std::vector<std::string>{name};
          g_free(name);
        }
      }
      gtk_widget_destroy(dlg);
      return out;
    });
  }

  std::vector<std::string> set_icon(const std::vector<std::filesystem::path>& files) override {
    return on_ui([&]() -> std::vector<std::string> {
      if (!alive_) throw std::runtime_error("窗口已关闭");
      std::vector<std::string> failures;
      GList* list = nullptr;
      // A file that fails adds its reason to `failures` and the loop goes on, so one bad image
      // does not cost the others.
      for (const auto& file : files) {
        GError* err = nullptr;
        GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), &err);
        if (pb) {
          list = g_list_append(list, pb);
        } else {
          failures.push_back(file.string() + ": " + (err && err->message ? err->message : "无法读取"));
        }
        if (err) g_error_free(err);
      }
      // GTK takes its own references to the images, so the list and ours are released right after.
      // With no readable image the old icon stays.
      if (list) {
        gtk_window_set_icon_list(window_, list);
        g_list_free_full(list, g_object_unref);
      }
      return failures;
    });
  }

 private:
  // Wayland hides window positions from clients.
  bool position_known() const {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* d = gdk_display_get_default();
    // Compares the type by name, which needs no Wayland header.
    if (d && g_strcmp0(G_OBJECT_TYPE_NAME(d), "GdkWaylandDisplay") == 0) return false;
#endif
    return true;
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    // Tests the view's address at the moment the message is handled; a call from elsewhere is
    // logged and gets no reply.
    if (!starts_with_origin(webkit_web_view_get_uri(self->view_), self->opts_.origin)) {
      logging::get_logger("larkspan.gui")->warn("拒绝来自其他来源的桥接调用: {}",
                                                   webkit_web_view_get_uri(self->view_) ? webkit_web_view_get_uri(self->view_) : "");
      return;
    }
    JSCValue* v = webkit_javascript_result_get_js_value(res);
    // The bridge sends its calls as JSON text, so a message of another type is dropped.
    if (!jsc_value_is_string(v)) return;
    char* text = jsc_value_to_string(v);
    std::string msg(text ? text : "");
    g_free(text);
    // {"id": n, "method": "...", "args": [...]}
    nlohmann::json call = nlohmann::json::parse(msg, nullptr, false);
    // The parser was told not to throw: bad JSON gives a value that is not an object and stops
    // here. Such calls are dropped without a reply, as is every call while no handler is set.
    if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer() || !call.contains("method") ||
        !call["method"].is_string() || !self->on_bridge_call)
      return;
    long long id = call["id"].get<long long>();
    // The handler always gets a list: {"id": 7, "method": "open"} arrives as "open" with "[]".
    nlohmann::json args = call.contains("args") && call["args"].is_array() ? call["args"] : nlohmann::json::array();
    // Shared by all copies of the reply function, so the first answer wins on whichever thread it
    // comes and later ones do nothing.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    self->on_bridge_call(call["method"].get<std::string>(), args.dump(), [self, id, answered](bool ok, const std::string& json) {
      if (answered->exchange(true)) return;
      // `json` goes into the script as it is and must be one complete JSON value: id 7, ok and
      // "[1]" give _reply(7,true,[1]). The leading test skips a page that has no bridge object.
      std::string script = "window.larkspan&&window.larkspan._reply(" + std::to_string(id) + "," +
                           (ok ? "true" : "false") + "," + json + ");";
      g_main_context_invoke(
          nullptr,
          +[](gpointer q) -> gboolean {
            auto* job = static_cast<std::pair<GtkWebWindow*, std::string>*>(q);
            // An answer may come after the window was destroyed and is then dropped. `self` is a
            // plain pointer, so the window object must outlive every pending reply.
            if (job->first->alive_)
              webkit_web_view_evaluate_javascript(job->first->view_, job->second.c_str(), -1, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr);
            delete job;
            return G_SOURCE_REMOVE;
          },
          new std::pair<GtkWebWindow*, std::string>(self, std::move(script)));
    });
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    // Comes again after each reload, so on_loaded must bear being called more than once.
    if (ev == WEBKIT_LOAD_FINISHED && self->on_loaded) detached("on_loaded", self->on_loaded);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    // A response decision is not a navigation decision, so the cast below would be wrong for it;
    // WebKit's default applies.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    // A new window is refused even for an address of our own origin, since the program has only
    // one.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !starts_with_origin(uri, self->opts_.origin)) {
      logging::get_logger("larkspan.gui")->warn("拒绝离开页面的导航: {}", uri ? uri : "");
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer p) {
    // TRUE suppresses the menu; with debug on it stays, as it leads to the inspector.
    return static_cast<GtkWebWindow*>(p)->opts_.debug ? FALSE : TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    // Set before the callback, so that on_destroy, which follows, does not run on_closing a second
    // time.
    self->closing_ran_ = true;
    if (self->on_closing) {
      try {
        self->on_closing();
      } catch (const std::exception& e) {
        logging::get_logger("larkspan.gui")->error("on_closing 异常: {}", e.what());
      }
    }
    // FALSE lets GTK go on and destroy the window; on_closing cannot prevent the close, even by
    // throwing.
    return FALSE;
  }

  // GLib calls this from the main loop and not inside the signal handler itself, so logging and
  // GTK calls are allowed.
  static gboolean on_stop_signal(gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    logging::get_logger("larkspan.gui")->info("收到结束信号，按关闭窗口处理");
    self->request_close();
    return G_SOURCE_CONTINUE;
  }

  static void on_destroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    // Cleared before on_closing runs, so members it calls see a closed window and leave the dead
    // widget alone.
    self->alive_ = false;
    // Destroyed from outside (the window manager, another client) without a
    // close request first: the program is closing all the same.
    if (!self->closing_ran_.exchange(true) && self->on_closing) {
      logging::get_logger("larkspan.gui")->info("窗口已被外部销毁，按关闭窗口处理");
      try {
        self->on_closing();
      } catch (const std::exception& e) {
        logging::get_logger("larkspan.gui")->error("on_closing 异常: {}", e.what());
      }
    }
    // Ends gtk_main, which lets run() go on to its cleanup.
    gtk_main_quit();
  }

 public:
  // The display's connection is gone: nothing of GTK may run any more.
  void display_lost() {
    // Both flags are set before the callback: workers waiting in on_ui then give up instead of
    // waiting for a loop that will not turn again.
    alive_ = false;
    g_loop_done = true;
    if (on_display_lost) on_display_lost();
  }

 private:

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(self->window_, &w, &h);
    gtk_window_get_position(self->window_, &x, &y);
    bool size_changed = false, pos_changed = false;
    {
      std::lock_guard<std::mutex> g(self->mu_);
      // configure events also come when nothing changed; comparing with the last values keeps the
      // callbacks to real changes.
      size_changed = w != self->last_w_ || h != self->last_h_;
      pos_changed = x != self->last_x_ || y != self->last_y_;
      self->last_w_ = w;
      self->last_h_ = h;
      self->last_x_ = x;
      self->last_y_ = y;
      // A maximized or minimized window leaves normal_ alone, so it keeps the rectangle to
      // restore.
      if (!self->maximized_ && !self->minimized_) self->normal_ = Placement{x, y, w, h, false};
    }
    // Started after the lock is released, with a copy of the callback and the values, because the
    // thread can run on after this handler returns.
    if (size_changed && self->on_resized) detached("on_resized", [f = self->on_resized, w, h] { f(w, h); });
    if (pos_changed && self->position_known() && self->on_moved)
      detached("on_moved", [f = self->on_moved, x, y] { f(x, y); });
    return FALSE;
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    std::lock_guard<std::mutex> g(self->mu_);
    // on_configure reads these flags to decide whether a rectangle counts as the normal one.
    self->maximized_ = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    self->minimized_ = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    return FALSE;
  }

  WindowOptions opts_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Atomic because display_lost may clear it on whichever thread noticed the break.
  std::atomic<bool> alive_{true};
  std::atomic<bool> closing_ran_{false};
  std::vector<guint> signal_sources_;
  // Guards writes to the fields below, which the signal handlers and set_placement make.
  std::mutex mu_;
  Placement normal_;
  bool maximized_ = false, minimized_ = false;
  // Values no real window reports, so the first configure event counts as a change of both size
  // and position.
  int last_w_ = -1, last_h_ = -1, last_x_ = INT32_MIN, last_y_ = INT32_MIN;
};

}  // namespace

// Says only that a toolkit is built in; whether a display can be reached is for init_web_toolkit
// to tell.
bool web_window_available() { return true; }

#ifdef LARKSPAN_X11_DISPLAY_LOSS
// Xlib calls this when the display's connection breaks (GDK's own handler
// would end the process at once, leaving what the window started running).
// It must not return: the window's owner releases what it holds, then the
// process ends here.
int on_display_io_error(Display*) {
  static std::atomic<bool> entered{false};
  // Cleanup that touches the display again would land here a second time; the process then ends at
  // once instead of recursing.
  if (entered.exchange(true)) std::_Exit(1);
  auto log = logging::get_logger("larkspan.gui");
  log->warn("与显示服务的连接已断开（显示已关闭或窗口被强制移除），按关闭窗口处理");
  // Null before the window is made and after it is gone; there is then nothing to release.
  if (GtkWebWindow* w = g_window.load()) {
    try {
      w->display_lost();
    } catch (const std::exception& e) {
      log->error("显示断开后的清理异常: {}", e.what());
    }
  }
  // _Exit skips exit handlers and static destructors, so the log has to be written out here.
  logging::flush();
  std::_Exit(1);
}

#endif

// Works directly on the calling thread, not through on_ui, so call it on the UI thread. The text
// is passed through "%s" so that a percent sign in it is shown as it is.
void show_notice(const std::string& title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The events that follow are handled here because the main loop may not be running, and the box
  // would otherwise stay on the screen.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

bool init_web_toolkit() {
  // Must come before anything that uses on_ui, which compares against this id.
  g_ui_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return false;
#ifdef LARKSPAN_X11_DISPLAY_LOSS
  // A build with X11 support can still run on a Wayland display, where these Xlib calls do not
  // apply.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    XSetIOErrorHandler(&on_display_io_error);
    // GDK ends the process at once on an X error no trap of its own expects.
    // A window destroyed from outside brings such errors before GTK has seen
    // the destruction (a drawing request on the vanished window), and the
    // process would end before the window's closing released what it
    // started. One trap held for the program's life lets GDK pass over them:
    // the destruction then closes the window as the close button does.
    gdk_x11_display_error_trap_push(gdk_display_get_default());
  }
#endif
  return true;
}

std::optional<ScreenRect> virtual_screen() {
  return on_ui([]() -> std::optional<ScreenRect> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    int n = gdk_display_get_n_monitors(d);
    if (n <= 0) return std::nullopt;
    GdkRectangle all{};
    for (int i = 0; i < n; ++i) {
      GdkRectangle r{};
      gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &r);
      // The first monitor starts the union: starting from the empty rectangle at 0,0 would stretch
      // the result to the origin. Monitors of 1920x1080 at 0,0 and 1280x1024 at 1920,0 give
      // 3200x1080.
      if (i == 0) {
        all = r;
      } else {
        gdk_rectangle_union(&all, &r, &all);
      }
    }
    return ScreenRect{all.x, all.y, all.width, all.height};
  });
}

std::unique_ptr<WebWindow> create_web_window(const WindowOptions& options) {
  // Built on the UI thread because the constructor makes GTK widgets; an exception from it reaches
  // the caller.
  return on_ui([&]() -> std::unique_ptr<WebWindow> { return std::make_unique<GtkWebWindow>(options); });
}

}  // namespace larkspan::platform
