// The bridge's method table and its back-end, notice and update methods,
// against fake back ends and a real loopback asset server.
#include <gtest/gtest.h>

#include "desktop_fakes.h"
#include "larkspan/common/crypto.h"
#include "larkspan/gui/bridge.h"
#include "larkspan/gui/gui_api.h"
#include "support/temp_dir.h"
#include "support/tiny_http_server.h"

using larkspan::Json;
using namespace larkspan::gui;
using larkspan::test::FakeBackend;

namespace {

// Drives the bridge's dispatch by method name and the GuiAPI object behind it, with a fake back
// end in place of the real controller. Each test builds its own fixture, sets the fake's answers
// and calls through call_bridge_method or on the api itself. It then compares the returned Json
// with the notices and statuses that the fixture's two callbacks recorded. The api keeps working
// with the fake back end and asks for the database path through a lambda, so both the fake and the
// temporary folder are declared ahead of it.
struct Bridge {
  FakeBackend backend;
  larkspan::test::TempDir tmp;
  GuiAPI api{backend, "0.5.13", [this] { return tmp.path() / "user_config.db"; }};
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<bool> statuses;
  Bridge() {
    api.add_log_callback([this](const std::string& m, const std::string& l) { notices.emplace_back(m, l); });
    api.add_status_callback([this](bool r) { statuses.push_back(r); });
  }
};

}  // namespace

// The comparison is of whole lists, so adding, dropping or reordering a method fails here until
// the list is changed too.
TEST(BridgeTable, ExposesExactlyThePageMethods) {
  const std::vector<std::string> expected = {
      "get_info",         "preload_page_asset", "start",          "stop",
      "restart",          "check_health",       "on_log",         "on_status",
      "check_update",     "on_update",          "save_file_dialog", "open_file_dialog",
      "read_text_file",   "open_folder",        "copy_file",      "delete_file",
      "save_text_file",   "save_exam_bytes",    "get_user_setting", "set_user_setting",
      "save_window_state", "restore_window_state"};
  EXPECT_EQ(bridge_method_names(), expected);
  for (const auto& n : bridge_method_names()) EXPECT_NE(n[0], '_');
  // The script defines one function per name and nothing reaches the controller.
  std::string script = bridge_script();
  // The quotes are part of the search: without them "start" would be found inside "restart" and a
  // missing function would go unnoticed.
  for (const auto& n : expected) EXPECT_NE(script.find("\"" + n + "\""), std::string::npos) << n;
  Bridge b;
  // Plain names such as "eval" are refused like the underscored ones, so the table itself decides,
  // not the spelling of the name.
  for (const char* hidden : {"_emit_log", "_persist_window_geometry", "controller", "stop_heartbeat", "eval"})
    EXPECT_THROW(call_bridge_method(b.api, hidden, Json::array()), std::invalid_argument) << hidden;
}

TEST(BridgeTable, ArgumentsDefaultsAndKinds) {
  Bridge b;
  // Missing arguments take their defaults; a null text is the empty text.
  EXPECT_EQ(call_bridge_method(b.api, "read_text_file", Json::array()), Json(nullptr));
  // An explicit null counts as the empty path here, and that answers false instead of throwing.
  EXPECT_EQ(call_bridge_method(b.api, "open_folder", Json::array({nullptr})), Json(false));
  // The empty path is a success for delete_file, though it is a failure for open_folder.
  EXPECT_EQ(call_bridge_method(b.api, "delete_file", Json::array()), Json(true));
  // A number where a text belongs fails the call.
  EXPECT_THROW(call_bridge_method(b.api, "read_text_file", Json::array({5})), std::invalid_argument);
  // Settings round-trip through the table.
  call_bridge_method(b.api, "set_user_setting", Json::array({"k", "值"}));
  EXPECT_EQ(call_bridge_method(b.api, "get_user_setting", Json::array({"k"})), Json("值"));
  // The null-as-empty-text rule stops here: a setting's value must be a real text.
  EXPECT_ANY_THROW(call_bridge_method(b.api, "set_user_setting", Json::array({"k", nullptr})));
}

TEST(BridgeBackEnd, InfoStartStopRestartNotices) {
  Bridge b;
  b.backend.port_value = 9274;
  Json info = call_bridge_method(b.api, "get_info", Json::array());
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(info.dump(),
            R"({"version":"0.5.13","port":9274,"data_dir":"/data/dir","server_exe":"/bin/larkspan-server","running":false})");
  EXPECT_EQ(call_bridge_method(b.api, "check_health", Json::array()), Json(false));

  // One row sets the fake's answer and running state, calls the method, and expects these notices
  // in this order and exactly one status.
  struct Case {
    const char* method;
    bool answer;
    bool running;
    std::vector<std::pair<std::string, std::string>> notices;
    bool status;
  };
  const Case cases[] = {
      {"start", true, true, {{"正在启动后端...", "info"}, {"后端启动成功", "success"}}, true},
      {"start", false, false, {{"正在启动后端...", "info"}, {"后端启动失败", "error"}}, false},
      {"restart", true, true, {{"正在重启后端...", "info"}, {"后端重启成功", "success"}}, true},
      {"restart", false, false, {{"正在重启后端...", "info"}, {"后端重启失败", "error"}}, false},
      // stop always reports false, whatever the controller kept running.
      {"stop", true, true, {{"正在停止后端...", "info"}, {"后端已停止", "success"}}, false},
      {"stop", false, true, {{"正在停止后端...", "info"}, {"后端停止失败", "error"}}, false},
  };
  // All rows share one fixture, so the recordings are emptied first; otherwise the second row
  // would also see the first row's notices.
  for (const auto& c : cases) {
    b.notices.clear();
    b.statuses.clear();
    b.backend.start_answer = c.answer;
    // Both answers are set because the rows mix methods: the fake's start and restart read
    // start_answer, its stop reads stop_answer.
    b.backend.stop_answer = c.answer;
    b.backend.running = c.running;
    // The call returns null on failure as well; the outcome travels only through the notices and
    // the status.
    EXPECT_EQ(call_bridge_method(b.api, c.method, Json::array()), Json(nullptr));
    EXPECT_EQ(b.notices, c.notices) << c.method;
    EXPECT_EQ(b.statuses, std::vector<bool>{c.status}) << c.method;
  }
  // The controller's status poll reaches the status callbacks; a failing one is skipped.
  b.api.add_status_callback([](bool) { throw std::runtime_error("boom"); });
  b.statuses.clear();
  // The api registered this callback with the back end. Calling an empty std::function would
  // throw, so the test stops here if it is missing.
  ASSERT_TRUE(b.backend.status_cb);
  b.backend.status_cb(true);
  EXPECT_EQ(b.statuses, std::vector<bool>{true});
  // ...but called directly by start, a failing callback fails the call before its last notice.
  b.notices.clear();
  EXPECT_ANY_THROW(call_bridge_method(b.api, "start", Json::array()));
  // The one notice is "正在启动后端...". The status callbacks run before the outcome is announced, so
  // the throw cuts off the second notice.
  EXPECT_EQ(b.notices.size(), 1u);
}

TEST(BridgeBackEnd, RegistrationsFromThePage) {
  Bridge b;
  // null registers nothing: notices still reach only the program's callback.
  call_bridge_method(b.api, "on_log", Json::array({nullptr}));
  // A missing argument is treated like the null of the calls around it.
  call_bridge_method(b.api, "on_status", Json::array());
  call_bridge_method(b.api, "on_update", Json::array({nullptr}));
  larkspan::test::program_side(b.api).emit_log("x", "warning");
  EXPECT_EQ(b.notices, (std::vector<std::pair<std::string, std::string>>{{"x", "warning"}}));
  b.backend.start_answer = true;
  // start sends both log notices and a status, so it would trip over a null that had been stored
  // as a callback.
  EXPECT_NO_THROW(call_bridge_method(b.api, "start", Json::array()));
  // Any other value is kept and cannot be called: notices skip it.
  call_bridge_method(b.api, "on_log", Json::array({"not a function"}));
  b.notices.clear();
  larkspan::test::program_side(b.api).emit_log("y");
  EXPECT_EQ(b.notices, (std::vector<std::pair<std::string, std::string>>{{"y", "info"}}));
}

TEST(BridgeUpdate, ManualCheckAndPushedPayload) {
  Bridge b;
  // Without a checker the page gets an ordinary answer with an error text, not an exception.
  EXPECT_EQ(call_bridge_method(b.api, "check_update", Json::array()).dump(),
            R"({"has_update":false,"error":"更新检查未初始化"})");
  larkspan::test::FakeUpdates updates;
  b.api.set_update_checker(&updates);
  // The fake's sync_answer is still empty: "no update" has no error key, which sets it apart from
  // the answer above.
  EXPECT_EQ(call_bridge_method(b.api, "check_update", Json::array()).dump(), R"({"has_update":false})");
  Json payload = {{"has_update", true},      {"version", "0.6.0"},
                  {"release_date", "2026-12-01"}, {"download_url", "https://x/y.exe"},
                  {"changelog", "- a\n- b"}, {"changelog_lines", {"a", "b"}},
                  {"min_required_version", nullptr}, {"file_size", nullptr}};
  updates.sync_answer = payload;
  // A manual check hands the payload over unchanged, including the null file_size that the pushed
  // form drops.
  EXPECT_EQ(call_bridge_method(b.api, "check_update", Json::array()), payload);
  // Pushed notices carry no file_size; a null result pushes null.
  std::vector<Json> pushed;
  b.api.add_update_callback([&](const Json& p) { pushed.push_back(p); });
  larkspan::test::program_side(b.api).on_update_result(payload);
  larkspan::test::program_side(b.api).on_update_result(std::nullopt);
  ASSERT_EQ(pushed.size(), 2u);
  // The key must be gone altogether; a null value under it would still count as contained.
  EXPECT_FALSE(pushed[0].contains("file_size"));
  EXPECT_EQ(pushed[0]["version"], "0.6.0");
  EXPECT_TRUE(pushed[1].is_null());
}

TEST(BridgeAssets, Base64TextPerAssetAndRefusedNames) {
  // The length is given because the text holds a zero byte: read as a C string it would end after
  // 8 bytes instead of 10.
  std::string png("\x89PNG\r\n\x1a\n\x00\x01", 10);
  larkspan::test::TinyHttpServer server([&](const larkspan::test::RecordedRequest& r) {
    larkspan::test::CannedResponse out;
    if (r.target == "/api/assets/live2d/placeholder.json") {
      out.body = "{}";
    } else if (r.target == "/api/assets/img/a.png") {
      out.body = png;
    } else {
      out.status = 404;
      out.reason = "Not Found";
    }
    return out;
  });
  Bridge b;
  // The api takes the port from the back end, so this points its asset requests at the loopback
  // server.
  b.backend.port_value = server.port();
  // null asks for the default asset, live2d/placeholder.json, and still yields an array, here with
  // one entry.
  EXPECT_EQ(b.api.preload_page_asset(nullptr), Json::array({larkspan::base64_encode("{}")}));
  // Leading slashes are dropped, so the first name is requested as /api/assets/img/a.png. The
  // second gets a 404, and the last two are refused because of a blank and a control character.
  // Each name keeps its place in the answer, with null for a failure.
  Json got = b.api.preload_page_asset(Json::array({"///img/a.png", "img/missing.png", "img/a b.png", "img/\x01.png"}));
  EXPECT_EQ(got, Json::array({larkspan::base64_encode(png), nullptr, nullptr, nullptr}));
  // Names with blanks or control characters never reach the server.
  for (const auto& r : server.requests()) EXPECT_EQ(r.target.find(' '), std::string::npos);
  // The three are placeholder.json, a.png and missing.png; the two refused names add nothing.
  EXPECT_EQ(server.requests().size(), 3u);
  // A wrong argument type fails the whole call, unlike a bad name, which only turns its own entry
  // into null.
  EXPECT_THROW(b.api.preload_page_asset(Json::array({5})), std::invalid_argument);
  EXPECT_THROW(b.api.preload_page_asset(Json(true)), std::invalid_argument);
}
