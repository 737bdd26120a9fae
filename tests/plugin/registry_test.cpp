/*
 * Covers the registry where plug-ins leave their tasks, routes and hooks, and the helper library
 * for plug-in authors. What is registered belongs to the plug-in whose name is current at that
 * moment, and the tests open and close that window through detail::RegistryLoading. The ownership
 * tests follow one task type claimed by two plug-ins, looking at the handler, the recorded owner
 * and the log. The hook test fires events and watches which callbacks run, and the last test
 * compares the helpers' exact output.
 */
#include "larkspan/plugin/registry.h"

#include <gtest/gtest.h>

#include "larkspan/common/errors.h"
#include "larkspan/plugin/common/dialogs.h"
#include "larkspan/plugin/common/helpers.h"
#include "larkspan/plugin/common/icons.h"
#include "support/log_capture.h"

namespace larkspan::plugin {
namespace {

// The flag alone decides whether register_routes accepts this mixin, as the list of routes stays
// empty either way.
class FakeMixin : public RouteMixin {
 public:
  explicit FakeMixin(bool has) : has_(has) {}
  std::string class_name() const override { return "FakeMixin"; }
  bool has_routes() const override { return has_; }
  std::vector<RouteEntry> routes() const override { return {}; }
  Json call(const std::string&, const Json&, const Json&) const override { return nullptr; }

 private:
  bool has_;
};

TEST(PluginRegistry, RegistrationRulesAndQueries) {
  PluginRegistry reg;
  EXPECT_TRUE(reg.list_task_types().empty());
  EXPECT_TRUE(reg.get_plugins().empty());
  reg.register_task("parse_pdf_questions", [](const Json&) { return Json{{"n", 1}}; });
  // The block is written out because the message matters as well as the type; FAIL is reached only
  // if nothing was thrown.
  try {
    reg.register_task("parse_pdf_questions", [](const Json&) { return Json{{"n", 2}}; });
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "任务类型 'parse_pdf_questions' 已被注册");
  }
  // The refused registration left the first handler in place, so n is 1 and not 2.
  EXPECT_EQ(reg.get_task_handler("parse_pdf_questions")(Json())["n"], 1);
  EXPECT_FALSE(reg.get_plugin_name_for_task("parse_pdf_questions"));  // outside a window

  // The RegistryLoading object is a temporary, but the name it sets stays in the registry until it
  // is set again. alpha_task is therefore credited to alpha, and std::nullopt closes the window.
  detail::RegistryLoading(reg).set_current_plugin_name("alpha");
  reg.register_task("alpha_task", [](const Json&) { return Json(); });
  detail::RegistryLoading(reg).set_current_plugin_name(std::nullopt);
  EXPECT_EQ(reg.get_plugin_name_for_task("alpha_task"), "alpha");

  // A type lies under a name if it equals the name or continues it after a separator; '_' and '.'
  // are both shown here.
  EXPECT_TRUE(PluginRegistry::type_under_name("zzz_victim_task", "zzz_victim"));
  EXPECT_TRUE(PluginRegistry::type_under_name("zzz.export", "zzz"));
  EXPECT_TRUE(PluginRegistry::type_under_name("parse", "parse"));
  EXPECT_FALSE(PluginRegistry::type_under_name("zzz_victimized", "zzz_victim"));  // no separator after the name
  EXPECT_FALSE(PluginRegistry::type_under_name("export", "zzz"));

  try {
    reg.register_routes(std::make_shared<FakeMixin>(false));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "路由 Mixin 类 FakeMixin 必须包含 routes 列表属性");
  }
  auto mixin = std::make_shared<FakeMixin>(true);
  reg.register_routes(mixin);
  // Registering the same mixin again is not filtered out, so the list holds it twice.
  reg.register_routes(mixin);
  auto list = reg.get_route_mixins();
  EXPECT_EQ(list.size(), 2u);
  list.clear();
  EXPECT_EQ(reg.get_route_mixins().size(), 2u);  // a copy was handed out

  try {
    reg.on_unload([](const Json&) {});
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "on_unload() 只能在 register() 调用期间注册");
  }
  // Without a name the settings are those of the current plug-in, and the window is closed here;
  // with a name no window is needed.
  EXPECT_THROW(reg.get_settings(), RuntimeError);
  EXPECT_EQ(reg.get_settings("x"), reg.get_settings("x"));
}

// Two plug-ins registering one type, in both orders: the one whose name the
// type lies under keeps it and the other is told in the log; any other type
// is first come, whatever names the other plug-ins have.
TEST(PluginRegistry, ATypeGoesToThePluginItIsNamedAfterWhateverTheOrder) {
  struct Case {
    const char* type;
    const char* first;
    const char* second;
    const char* keeper;   // whose handler runs afterwards
    const char* refusal;  // what the second is told by an error ("" for none)
  };
  // Read a row as: first registers the type, then second does. For parse_pdf_questions with pdfq
  // and then parse, the type lies under parse, so the later parse takes it over and pdfq is
  // warned. For export_all neither name fits, so the second one gets an error instead.
  const Case cases[] = {
      {"parse_pdf_questions", "parse", "pdfq", "parse", ""},
      {"parse_pdf_questions", "pdfq", "parse", "parse", ""},
      {"zzz_victim_task", "ggg_squat", "zzz_victim", "zzz_victim", ""},
      {"zzz_victim_task", "zzz_victim", "ggg_squat", "zzz_victim", ""},
      // the longer name wins where the type lies under both
      {"parse_pdf_questions", "parse", "parse_pdf", "parse_pdf", ""},
      {"parse_pdf_questions", "parse_pdf", "parse", "parse_pdf", ""},
      // under neither name: first come
      {"export_all", "alpha", "beta", "alpha", "任务类型 'export_all' 已被注册"},
      {"export_all", "beta", "alpha", "beta", "任务类型 'export_all' 已被注册"},
      // one plug-in twice
      {"parse_x", "parse", "parse", "parse", "任务类型 'parse_x' 已被注册"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.first + " then " + c.second);
    test::LogCapture logs;
    PluginRegistry reg;
    // Listed plug-ins whose names the types begin with take nothing by that
    // alone.
    detail::RegistryLoading(reg).record_plugin("parse", Json::object(), "/p/parse");
    detail::RegistryLoading(reg).record_plugin("export", Json::object(), "/p/export");
    int n = 0;
    for (const char* who : {c.first, c.second}) {
      detail::RegistryLoading(reg).set_current_plugin_name(std::string(who));
      // 1 for the first plug-in and 2 for the second. The handler captures this copy by value, so
      // its answer tells later whose handler was kept.
      const int mine = ++n;
      try {
        reg.register_task(c.type, [mine](const Json&) { return Json{{"by", mine}}; });
        // Getting here on the second turn means nothing was thrown, so the row must not expect an
        // error.
        if (mine == 2) {
          EXPECT_STREQ(c.refusal, "");
        }
      } catch (const ValueError& e) {
        // The first registration must succeed in every row.
        EXPECT_EQ(mine, 2);
        EXPECT_EQ(e.what(), std::string(c.refusal));
      }
    }
    detail::RegistryLoading(reg).set_current_plugin_name(std::nullopt);
    // When one plug-in registers twice, keeper equals second as well, but the first handler stays.
    // The extra comparison makes the parse_x row expect 1.
    const bool second_keeps = std::string(c.keeper) == c.second && std::string(c.first) != c.second;
    EXPECT_EQ(reg.get_task_handler(c.type)(Json())["by"], second_keeps ? 2 : 1);
    EXPECT_EQ(reg.get_plugin_name_for_task(c.type), c.keeper);
    EXPECT_EQ(reg.list_task_types(), std::vector<std::string>{c.type});
    // The plug-in that does not keep the type is told.
    const char* other = std::string(c.keeper) == c.first ? c.second : c.first;
    // A row expects either the error or this warning, never both: the warning must be present
    // exactly when refusal is empty.
    EXPECT_EQ(logs.contains(std::string("WARNING 插件 ") + other + " 注册的任务类型 '" + c.type + "' 属于插件 '" +
                            c.keeper + "'，已由插件 " + c.keeper + " 处理"),
              std::string(c.refusal).empty());
  }
  // One plug-in alone beside a plug-in named "parse" keeps its type.
  PluginRegistry reg;
  // record_plugin only lists parse; a listed plug-in that never registers the type has no claim to
  // it.
  detail::RegistryLoading(reg).record_plugin("parse", Json::object(), "/p/parse");
  detail::RegistryLoading(reg).set_current_plugin_name("pdfq");
  reg.register_task("parse_pdf_questions", [](const Json&) { return Json(); });
  EXPECT_EQ(reg.get_plugin_name_for_task("parse_pdf_questions"), "pdfq");
}

TEST(PluginRegistry, UnloadFiresOnlyThatPluginsHooksAndSurvivesFailures) {
  test::LogCapture logs;
  PluginRegistry reg;
  std::vector<std::string> ran;
  // Two hooks go to a; the two that follow the switch to b belong to b, so firing a's unload must
  // leave them alone.
  detail::RegistryLoading(reg).set_current_plugin_name("a");
  reg.on_unload([&](const Json& args) {
    EXPECT_TRUE(args.empty());
    ran.push_back("a1");
    // The exception is logged and must not keep a's second hook from running.
    throw std::runtime_error("boom");
  });
  reg.on_unload([&](const Json&) { ran.push_back("a2"); });
  detail::RegistryLoading(reg).set_current_plugin_name("b");
  reg.on_unload([&](const Json&) { ran.push_back("b"); });
  reg.on_bank_change([&](const Json& args) { ran.push_back("bank:" + args[0].get<std::string>()); });
  detail::RegistryLoading(reg).set_current_plugin_name(std::nullopt);

  // The array's first entry picks the plug-in and is then dropped, which is why the hook sees
  // empty args. on_bank_change below hands its argument on to the hook.
  reg.trigger_lifecycle("on_unload", Json::array({"a"}));
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(logs.contains("DEBUG 触发钩子 on_unload，共 2 个回调"));
  EXPECT_TRUE(logs.contains("ERROR 插件 'a' 的 on_unload 钩子执行异常"));
  reg.trigger_lifecycle("on_bank_change", Json::array({"bank-1"}));
  EXPECT_EQ(ran.back(), "bank:bank-1");
  // The number of log lines is taken first, so that an unknown plug-in and an unknown hook can be
  // shown to add none.
  size_t before = logs.lines().size();
  reg.trigger_lifecycle("on_unload", Json::array({"nobody"}));
  reg.trigger_lifecycle("no_such_hook");
  EXPECT_EQ(logs.lines().size(), before);  // nothing taken, nothing logged
}

TEST(AuthorLibrary, AnswerShapesAndHelpers) {
  using namespace common;
  EXPECT_EQ(dumps_utf8(make_success_response()), R"({"success": true, "data": null, "message": "ok"})");
  // Extra fields override the standard ones: message becomes "x" in its old place, and total is
  // appended at the end.
  EXPECT_EQ(dumps_utf8(make_success_response(1, "ok", Json{{"message", "x"}, {"total", 5}})),
            R"({"success": true, "data": 1, "message": "x", "total": 5})");
  EXPECT_EQ(dumps_utf8(make_error_response("参数无效")),
            R"({"success": false, "error": {"code": "UNKNOWN_ERROR", "message": "参数无效"}})");
  // A false value still counts as given details; the error above, built without details, has no
  // such key.
  EXPECT_EQ(make_error_response("m", "C", Json(false))["error"]["details"], false);

  // Five items in twos give [1,2], [3,4] and [5]: the last chunk may be short. A negative size
  // gives no chunks, while zero throws.
  auto chunks = chunked(Json::array({1, 2, 3, 4, 5}), 2);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2], Json::array({5}));
  EXPECT_TRUE(chunked(Json::array(), 3).empty());
  EXPECT_TRUE(chunked(Json::array({1}), -1).empty());
  EXPECT_THROW(chunked(Json::array({1}), 0), ValueError);

  EXPECT_EQ(sanitize_filename("report:2024/05*.pdf"), "report_2024_05_.pdf");
  // Spaces and dots at the ends are trimmed, and when nothing is left the name falls back to
  // "untitled".
  EXPECT_EQ(sanitize_filename(" . .. "), "untitled");
  EXPECT_EQ(sanitize_filename(".hidden.txt."), "hidden.txt");
  EXPECT_EQ(sanitize_filename(" :x: "), "_x_");
  // 296 letters and ".pdf" make 300 characters. The limit is 200 and the extension is kept, so the
  // stem is cut to 196.
  std::string long_name = std::string(296, 'n') + ".pdf";
  EXPECT_EQ(sanitize_filename(long_name), std::string(196, 'n') + ".pdf");
  EXPECT_EQ(sanitize_filename(std::string(300, 'n')), std::string(200, 'n'));

  EXPECT_EQ(safe_json_loads(R"({"valid": true})")["valid"], true);
  EXPECT_EQ(safe_json_loads("invalid", Json::object()), Json::object());
  // The text null is valid JSON, so the result is null and not the fallback, which is for text
  // that can't be parsed.
  EXPECT_TRUE(safe_json_loads("null", Json::object()).is_null());

  const auto& icons = PLUGIN_ICONS();
  // Must hold before icons[7] is read below.
  ASSERT_EQ(icons.size(), 8u);
  EXPECT_EQ(icons[0].first, "import");
  EXPECT_EQ(icons[7].second,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
            "stroke-width=\"2\"><circle cx=\"12\" cy=\"12\" r=\"10\"/><line x1=\"15\" y1=\"9\" x2=\"9\" y2=\"15\"/>"
            "<line x1=\"9\" y1=\"9\" x2=\"15\" y2=\"15\"/></svg>");
}

}  // namespace
}  // namespace larkspan::plugin
