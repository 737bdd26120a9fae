// The settings routes of the real plug-in worker over its own configuration
// database: every stored text form, keys that must travel percent-encoded,
// and the refusals.
#include <gtest/gtest.h>

#include "larkspan/common/strings.h"
#include "larkspan/db/settings.h"
#include "larkspan/plugin/proxy.h"
#include "plugin_worker/harness.h"

namespace larkspan::test {
namespace {

// The tests share the worker and its database. The first one expects demo to have no settings when
// it starts, so the other tests must leave none behind: the refusals store nothing there, and the
// forwarder test deletes the key it wrote.
class SettingsRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new TempDir("lp_pw_set_");
    // data has to be set before the first call of config(), which dereferences it to find the
    // database.
    data = new fs::path(tmp->path() / "data_root");
    write_plugin(*data, "demo", "return {register = function(registry) end}");
    write_plugin(*data, "broken", "return {register = function(registry) error('register failed', 0) end}");
    write_plugin(*data, "off_plugin", "return {register = function(registry) end}");
    // needs_off is enabled but requires off_plugin, which is not, so the worker must treat it as
    // not enabled. The refusals table relies on this.
    write_plugin(*data, "needs_off", "return {register = function(registry) end}",
                 R"(, "requires": {"plugins": {"off_plugin": ">=1.0"}})");
    db::set_setting("enabled_plugins", R"(["demo", "broken", "needs_off"])", config());
    worker = new WorkerChild(*data);
    port = worker->wait_ready();
    ASSERT_NE(port, 0) << worker->log_text();
  }
  static void TearDownTestSuite() {
    delete worker;
    delete data;
    delete tmp;
  }
  // This is the database the worker itself uses. Through it the tests can check what is really
  // stored, independently of what the routes answer.
  static fs::path config() { return *data / "data" / "user_config.db"; }
  // Without a key this is the address of all the plug-in's settings. The encoding keeps a key in
  // one path segment: with/slash must travel as with%2Fslash, or the route would read the key with
  // and ignore the rest.
  static std::string url(const std::string& plugin, const std::string& key = "") {
    std::string u = "/api/plugins/" + plugin + "/settings";
    return key.empty() ? u : u + "/" + str::percent_encode(key);
  }
  static TempDir* tmp;
  static fs::path* data;
  static WorkerChild* worker;
  static int port;
};
TempDir* SettingsRoutes::tmp = nullptr;
fs::path* SettingsRoutes::data = nullptr;
WorkerChild* SettingsRoutes::worker = nullptr;
int SettingsRoutes::port = 0;

TEST_F(SettingsRoutes, WriteReadAndDeleteOneByOneIncludingChineseAndBlankKeys) {
  HttpClient c(port);
  auto empty = c.request("GET", url("demo") + "/");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"success": true, "data": {"settings": {}, "count": 0}, "message": "ok"})");

  auto put = c.request("PUT", url("demo"),
                       R"({"a": "x", "b": 2, "c": true, "d": null, "e": 1.5, "f": [1, "a", [false]],)"
                       R"( "g": {"k": null}, "中文 键": "值", "with/slash": "s", "blank": ""})");
  EXPECT_EQ(put.status, 200);
  // The updated list follows the order of the keys in the request, and the blank value counts as a
  // setting like the others, which makes ten.
  EXPECT_EQ(put.body, R"({"success": true, "data": {"updated": ["a", "b", "c", "d", "e", "f", "g", "中文 键", )"
                      R"("with/slash", "blank"], "count": 10}, "message": "设置已保存"})");

  // The stored texts, as the store holds them.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"a", "x"},         {"b", "2"},        {"c", "True"},       {"d", "None"},       {"e", "1.5"},
      {"f", "[1, 'a', [False]]"}, {"g", "{'k': None}"}, {"中文 键", "值"}, {"with/slash", "s"}, {"blank", ""}};
  // Values come back as text, not in their JSON type: true is read as True, null as None, and [1,
  // "a", [false]] as [1, 'a', [False]]. A plug-in's own text is stored without added quotes, so x
  // stays x.
  Json all = c.request("GET", url("demo")).json()["data"];
  EXPECT_EQ(all["count"], stored.size());
  for (const auto& [key, text] : stored) {
    // Each key is checked three ways: directly in the database, in the full listing and through
    // its own address. An error in just one of these paths therefore shows up by itself.
    EXPECT_EQ(db::get_plugin_setting("demo", key, config()), text) << key;
    EXPECT_EQ(all["settings"][key], text) << key;
    // Each key, encoded in the path as the forwarder sends it, reads back one by one.
    auto one = c.request("GET", url("demo", key));
    EXPECT_EQ(one.status, 200) << key;
    EXPECT_EQ(one.json()["data"], (Json{{"key", key}, {"value", text}})) << key;
  }

  // A further segment after the key is ignored by read and delete alike.
  EXPECT_EQ(c.request("GET", url("demo", "a") + "/ignored").json()["data"]["value"], "x");
  auto del = c.request("DELETE", url("demo", "a") + "/ignored");
  EXPECT_EQ(del.body, R"({"success": true, "data": {"deleted": "a"}, "message": "设置项 'a' 已删除"})");

  auto del_cn = c.request("DELETE", url("demo", "中文 键"));
  EXPECT_EQ(del_cn.body, R"({"success": true, "data": {"deleted": "中文 键"}, "message": "设置项 '中文 键' 已删除"})");
  // Looking in the database shows that the row is gone, so the 404 that follows is not just the
  // route's view of it.
  EXPECT_FALSE(db::get_plugin_setting("demo", "中文 键", config()));
  auto gone = c.request("GET", url("demo", "中文 键"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"success": false, "error": "KEY_NOT_FOUND", "message": "设置项 '中文 键' 不存在"})");

  // Deleting what was never stored still answers success.
  EXPECT_EQ(c.request("DELETE", url("demo", "never")).json()["data"]["deleted"], "never");
  // A PUT never deletes: the other keys keep their values.
  EXPECT_EQ(c.request("PUT", url("demo"), R"({"b": "3"})").status, 200);
  // The last PUT named b alone. That c still holds True shows that a write merges into the stored
  // settings and does not replace the whole set.
  EXPECT_EQ(db::get_plugin_setting("demo", "c", config()), "True");
  EXPECT_EQ(db::get_plugin_setting("demo", "b", config()), "3");
}

TEST_F(SettingsRoutes, RefusalsTable) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // exact body, or a prefix ending in "*"
  };
  // The text stops right after the opening quote, and each row adds the plug-in's name and the
  // rest of the sentence. Despite its name it is not tied to demo.
  const std::string nf_demo = R"({"success": false, "error": "PLUGIN_NOT_FOUND", "message": "插件 ')";
  // The plug-in is checked before the body: nobody with the broken body { answers 404, while demo
  // with the same body answers 400. An empty body counts as an empty object and updates nothing.
  // broken still answers 200, because a plug-in that failed to register remains enabled and keeps
  // its settings.
  const std::vector<Case> cases = {
      {"PUT", url("demo"), "[1]", 400,
       R"({"success": false, "error": "BAD_REQUEST", "message": "请求体必须为 JSON 对象"})"},
      {"PUT", url("demo"), "\"text\"", 400,
       R"({"success": false, "error": "BAD_REQUEST", "message": "请求体必须为 JSON 对象"})"},
      {"PUT", url("demo"), "{", 400, R"({"success": false, "error": "BAD_REQUEST", "message": "请求体无效: *)"},
      {"PUT", url("demo"), "", 200,
       R"({"success": true, "data": {"updated": [], "count": 0}, "message": "设置已保存"})"},
      {"PUT", url("nobody"), "{", 404, nf_demo + R"(nobody' 不存在或未启用"})"},
      {"GET", url("nobody"), "", 404, nf_demo + R"(nobody' 不存在或未启用"})"},
      {"GET", url("off_plugin"), "", 404, nf_demo + R"(off_plugin' 不存在或未启用"})"},
      {"GET", url("needs_off", "k"), "", 404, nf_demo + R"(needs_off' 不存在或未启用"})"},
      {"DELETE", url("off_plugin", "k"), "", 404, nf_demo + R"(off_plugin' 不存在或未启用"})"},
      {"GET", url("broken"), "", 200, R"({"success": true, "data": {"settings": {}, "count": 0}, "message": "ok"})"},
      {"PUT", url("demo", "k"), "{}", 404, R"({"error": "请求的插件资源不存在"})"},
      {"POST", url("demo"), "{}", 404, R"({"error": "请求的插件资源不存在"})"},
      {"GET", "/api/plugins//settings", "", 404, R"({"error": "请求的插件资源不存在"})"},
  };
  HttpClient c(port);
  for (const auto& tc : cases) {
    auto a = c.request(tc.method, tc.target, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.target << " " << tc.body;
    // A trailing * is cut off and the rest compared as a prefix, so the table does not depend on
    // the parser's own wording of the error.
    if (!tc.answer.empty() && tc.answer.back() == '*')
      EXPECT_EQ(a.body.rfind(tc.answer.substr(0, tc.answer.size() - 1), 0), 0u) << a.body;
    else
      EXPECT_EQ(a.body, tc.answer) << tc.method << " " << tc.target << " " << tc.body;
  }
  EXPECT_TRUE(db::get_all_plugin_settings("nobody", config()).empty());
}

TEST_F(SettingsRoutes, TheServersForwarderIsAnAdmittedClient) {
  // The forwarder of the server of this worker's data folder.
  plugin::PluginWorkerProxy proxy("127.0.0.1", port, *data);
  // The proxy is given the address and the data folder but no key, so the requests below succeed
  // only if it supplies by itself what the worker demands.
  EXPECT_TRUE(proxy.is_alive());
  auto put = proxy.forward("PUT", url("demo"), std::string(R"({"年级": "七年级"})"));
  EXPECT_EQ(put.status, 200) << put.body;
  auto one = proxy.forward("GET", url("demo", "年级"));
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(loads(one.body)["data"]["value"], "七年级");
  EXPECT_EQ(proxy.forward("DELETE", url("demo", "年级")).status, 200);
  // Besides confirming the deletion, this makes sure that the test leaves demo as it found it.
  EXPECT_FALSE(db::get_plugin_setting("demo", "年级", config()));
}

}  // namespace
}  // namespace larkspan::test
