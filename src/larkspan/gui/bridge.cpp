// The bridge's method table and the page-side script.
#include "larkspan/gui/bridge.h"

#include <functional>
#include <stdexcept>

#include "larkspan/common/logging.h"
#include "larkspan/gui/debounce.h"
#include "larkspan/gui/file_methods.h"

namespace larkspan::gui {

namespace {

using Handler = std::function<Json(GuiAPI&, const Json& args)>;

struct Method {
  const char* name;
  Handler run;
};

// A missing argument and an explicit null look the same to the handlers. The null is static so
// that a reference can be returned; a reference to a real argument is valid only as long as args
// is.
const Json& arg(const Json& args, size_t i) {
  static const Json null_value = nullptr;
  return i < args.size() ? args[i] : null_value;
}

// With args ["a"], text(args, 0, ...) gives "a" and text(args, 1, ...) gives the empty text. A
// number such as [5] throws, with `what` naming the argument in the message.
std::string text(const Json& args, size_t i, const char* what) {
  const Json& v = arg(args, i);
  if (v.is_null()) return {};
  if (!v.is_string()) throw std::invalid_argument(std::string(what) + " 必须是文本");
  return v.get<std::string>();
}

// None becomes null, which the page can tell apart from an empty text.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The single list behind both the dispatch and the page script: an entry added here becomes
// callable from the page with no other change. It is built on first use and only read afterwards,
// so bridge threads can share it. Handlers of void methods return null, because every call must
// produce a JSON value.
const std::vector<Method>& table() {
  static const std::vector<Method> methods = {
      {"get_info", [](GuiAPI& a, const Json&) { return a.get_info(); }},
      {"preload_page_asset", [](GuiAPI& a, const Json& x) { return a.preload_page_asset(arg(x, 0)); }},
      {"start", [](GuiAPI& a, const Json&) { a.start(); return Json(nullptr); }},
      {"stop", [](GuiAPI& a, const Json&) { a.stop(); return Json(nullptr); }},
      {"restart", [](GuiAPI& a, const Json&) { a.restart(); return Json(nullptr); }},
      {"check_health", [](GuiAPI& a, const Json&) { return Json(a.check_health()); }},
      {"on_log", [](GuiAPI& a, const Json& x) { a.on_log(arg(x, 0)); return Json(nullptr); }},
      {"on_status", [](GuiAPI& a, const Json& x) { a.on_status(arg(x, 0)); return Json(nullptr); }},
      {"check_update", [](GuiAPI& a, const Json&) { return a.check_update(); }},
      {"on_update", [](GuiAPI& a, const Json& x) { a.on_update(arg(x, 0)); return Json(nullptr); }},
      {"save_file_dialog",
       [](GuiAPI& a, const Json& x) {
         return opt_text(a.save_file_dialog(text(x, 0, "default_name"), arg(x, 1), text(x, 2, "directory")));
       }},
      {"open_file_dialog", [](GuiAPI& a, const Json& x) { return opt_text(a.open_file_dialog(arg(x, 0))); }},
      {"read_text_file", [](GuiAPI&, const Json& x) { return opt_text(read_text_file(text(x, 0, "path"))); }},
      {"open_folder", [](GuiAPI&, const Json& x) { return Json(open_folder(text(x, 0, "path"))); }},
      {"copy_file",
       [](GuiAPI&, const Json& x) { return Json(copy_file(text(x, 0, "src"), text(x, 1, "dst"))); }},
      {"delete_file", [](GuiAPI&, const Json& x) { return Json(delete_file(text(x, 0, "path"))); }},
      {"save_text_file",
       [](GuiAPI&, const Json& x) { return Json(save_text_file(text(x, 0, "path"), text(x, 1, "content"))); }},
      {"save_exam_bytes",
       [](GuiAPI&, const Json& x) {
         return Json(save_exam_bytes(text(x, 0, "path"), text(x, 1, "base64_data")));
       }},
      {"get_user_setting",
       [](GuiAPI& a, const Json& x) { return opt_text(a.get_user_setting(text(x, 0, "key"))); }},
      {"set_user_setting",
       [](GuiAPI& a, const Json& x) {
         // The value is passed on as raw JSON, unlike the key, so its type is not checked here.
         a.set_user_setting(text(x, 0, "key"), arg(x, 1));
         return Json(nullptr);
       }},
      {"save_window_state", [](GuiAPI& a, const Json&) { a.save_window_state(); return Json(nullptr); }},
      {"restore_window_state", [](GuiAPI& a, const Json&) { a.restore_window_state(); return Json(nullptr); }},
  };
  return methods;
}

}  // namespace

const std::vector<std::string>& bridge_method_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& m : table()) n.emplace_back(m.name);
    return n;
  }();
  return names;
}

// Looks the name up by walking the table. Arguments that are not a list count as an empty list, so
// {"a":1} acts like a call without arguments. The list lives until the handler returns, which
// keeps the references from arg() valid.
Json call_bridge_method(GuiAPI& api, std::string_view name, const Json& args) {
  for (const auto& m : table())
    if (name == m.name) return m.run(api, args.is_array() ? args : Json::array());
  throw std::invalid_argument("未知的桥接方法: " + std::string(name));
}

std::string bridge_script() {
  // A JSON list of strings is also a JavaScript array literal, so it can be pasted straight into
  // the script.
  std::string names = Json(bridge_method_names()).dump();
  // The first check makes a second run in the same page harmless: it would otherwise start with an
  // empty pending table and lose open calls. A call takes the next id, say 1, stores its promise
  // under it and only then posts {id, method, args}, so even a quick reply finds its entry.
  // _reply(1, ...) deletes the entry before settling it, and a repeated or unknown id is ignored.
  return "(function(){\n"
         "  if (window.larkspan && window.larkspan.api) return;\n"
         "  var pending = {}, seq = 0, names = " + names + ";\n"
         "  var api = {};\n"
         "  names.forEach(function (n) {\n"
         "    api[n] = function () {\n"
         "      var args = Array.prototype.slice.call(arguments);\n"
         "      return new Promise(function (resolve, reject) {\n"
         "        var id = ++seq;\n"
         "        pending[id] = {resolve: resolve, reject: reject};\n"
         "        window.webkit.messageHandlers.larkspan.postMessage(\n"
         "            JSON.stringify({id: id, method: n, args: args}));\n"
         "      });\n"
         "    };\n"
         "  });\n"
         "  window.larkspan = window.larkspan || {};\n"
         "  window.larkspan.api = Object.freeze(api);\n"
         "  window.larkspan._reply = function (id, ok, value) {\n"
         "    var p = pending[id];\n"
         "    if (!p) return;\n"
         "    delete pending[id];\n"
         "    if (ok) p.resolve(value); else p.reject(new Error(value));\n"
         "  };\n"
         "})();\n";
}

// The handler keeps a reference to api, which must therefore outlive the window and any call still
// running.
void attach_bridge(platform::WebWindow& window, GuiAPI& api) {
  window.on_bridge_call = [&api](const std::string& method, const std::string& args_json,
                                 platform::WebWindow::Reply reply) {
    // The method, arguments and reply are copied because the call goes on after the handler has
    // returned. A thread per call keeps a slow method, such as a server start, from holding up the
    // window.
    run_detached("桥接调用", [&api, method, args_json, reply] {
      try {
        // Parsing happens inside the try, so malformed argument text rejects the page's promise
        // like any other failure.
        Json args = loads(args_json);
        Json result = call_bridge_method(api, method, args);
        reply(true, result.dump());
      } catch (const std::exception& e) {
        logging::get_logger("larkspan.gui")->debug("桥接调用 {} 失败: {}", method, e.what());
        // The message is encoded as a JSON string, so quotes and line breaks in it reach the page
        // intact.
        reply(false, Json(std::string(e.what())).dump());
      }
    });
  };
}

}  // namespace larkspan::gui
