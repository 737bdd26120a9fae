/*
 * Pins down how a plug-in's manifest is judged: the exact messages the shipped schema gives, how
 * single schema rules behave, what still holds when no schema can be read, and which files and
 * names are refused. validate_manifest works from a cached schema, so tests that call it point the
 * cache at a file first and reset it afterwards. The custom-schema test hands its schema straight
 * to detail::validate_json_schema instead.
 */
#include "larkspan/plugin/manifest.h"

#include <gtest/gtest.h>

#include "larkspan/common/errors.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace larkspan::plugin {
namespace {

const std::filesystem::path kShippedSchema =
    std::filesystem::path(LARKSPAN_SOURCE_DIR) / "src/larkspan/plugin/manifest.schema.json";

class ManifestValidation : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_schema_cache(kShippedSchema); }
  void TearDown() override { detail::reset_schema_cache(); }
};

TEST_F(ManifestValidation, MessagesOfTheShippedSchema) {
  struct Case {
    const char* label;
    Json manifest;
    std::vector<std::string> messages;
  };
  // An empty name gives two messages but no directory mismatch, although '' differs from demo too.
  // In the duplicates row the first 'a' stands, and entries 1 and 2 are each reported.
  const Case cases[] = {
      {"valid", Json{{"name", "demo"}, {"version", "1.0.0"}}, {}},
      {"missing name", Json{{"version", "1.0"}}, {"根对象缺少必需字段: name"}},
      {"empty name",
       Json{{"name", ""}, {"version", "1.0"}},
       {"根对象.name 不能为空", "name: '' 不匹配模式 ^[a-z][a-z0-9_]{0,63}$"}},
      {"version number", Json{{"name", "demo"}, {"version", 1}}, {"version: 期望类型 string，实际 int"}},
      {"nested type",
       Json{{"name", "demo"}, {"version", "1"}, {"frontend", Json{{"pages", "x"}}}},
       {"frontend.pages: 期望类型 array，实际 str"}},
      {"array entry type",
       Json{{"name", "demo"}, {"version", "1"}, {"root_aliases", Json::array({"a", 2})}},
       {"root_aliases[1]: 期望类型 string"}},
      {"duplicates",
       Json{{"name", "demo"}, {"version", "1"}, {"root_aliases", Json::array({"a", "a", "a"})}},
       {"root_aliases[1]: 重复项 'a'", "root_aliases[2]: 重复项 'a'"}},
      {"name differs", Json{{"name", "other"}, {"version", "1"}},
       {"name 字段 'other' 与目录名 'demo' 不一致"}},
      {"not an object", Json::array(), {"根对象缺少必需字段: name", "根对象缺少必需字段: version"}},
      {"zero and false are present", Json{{"name", "demo"}, {"version", "1"}, {"tasks", Json::array()}}, {}},
      {"root aliases naming the server's paths",
       Json{{"name", "demo"}, {"version", "1"}, {"root_aliases", Json::array({"fonts", "wps-addin", "__plugin__", "API"})}},
       {"root_aliases: 根路径别名 'wps-addin' 无效（须为单个路径段，且不能是服务器自己的路径）",
        "root_aliases: 根路径别名 '__plugin__' 无效（须为单个路径段，且不能是服务器自己的路径）",
        "root_aliases: 根路径别名 'API' 无效（须为单个路径段，且不能是服务器自己的路径）"}},
  };
  // Whole vectors are compared, so a message that is added, lost or moved fails the row.
  for (const auto& c : cases) EXPECT_EQ(validate_manifest(c.manifest, "demo"), c.messages) << c.label;
}

TEST_F(ManifestValidation, ValidatorRulesOnCustomSchemas) {
  // The pattern for id has no anchors, so abc1 passes on its abc part. level 1.0 equals the enum's
  // 1, yet 1 and 1.0 in tags are not duplicates, while two objects with the same members in
  // another order are. The unknown type date lets 5 through.
  Json schema = Json::parse(R"({
    "required": ["name"],
    "properties": {
      "id": {"type": "string", "pattern": "[a-z]+"},
      "long": {"type": "string", "pattern": "^x$"},
      "level": {"enum": ["a", 1]},
      "tags": {"type": "array", "uniqueItems": true},
      "pages": {"type": "array", "items": {"type": "object", "required": ["title"]}},
      "cfg": {"type": "object", "additionalProperties": false},
      "n": {"type": "integer"},
      "d": {"type": "date"}
    }})");
  auto msgs = detail::validate_json_schema(
      Json::parse(R"({"name": "x", "id": "abc1", "long": ")" + std::string(80, 'y') +
                  R"(", "level": 1.0, "tags": [{"a": 1, "b": 2}, {"b": 2, "a": 1}, 1, 1.0],
                  "pages": [{}], "cfg": {"k": 1, "j": 2}, "n": 3.0, "d": 5})"),
      schema);
  // Extra keys are reported as they stand in the document, k before j, not sorted. The 80 y's are
  // cut to 50 in the message.
  std::vector<std::string> want = {
      "long: '" + std::string(50, 'y') + "' 不匹配模式 ^x$",
      "tags[1]: 重复项 '{'b': 2, 'a': 1}'",
      "\"pages[0]\"缺少必需字段: title",
      "cfg: 不允许的额外字段 'k'",
      "cfg: 不允许的额外字段 'j'",
      "n: 期望类型 integer，实际 float",
  };
  EXPECT_EQ(msgs, want);
  EXPECT_FALSE(detail::check_type(Json(true), "number"));
  EXPECT_TRUE(detail::check_type(Json(3.0), "number"));
  // A type given as a list is not enforced: 1 passes against a list that holds just string.
  EXPECT_TRUE(detail::check_type(Json(1), Json::array({"string"})));
}

TEST(ManifestSchemaFile, MissingSchemaFallsBackToTheNameRule) {
  test::TempDir dir;
  detail::reset_schema_cache(dir.path() / "none.json");
  test::LogCapture logs;
  EXPECT_EQ(validate_manifest(Json{{"name", "x"}}, "y"), (std::vector<std::string>{"name 字段 'x' 与目录名 'y' 不一致"}));
  // The required fields come from the schema, so without one an empty object passes; the
  // comparison with the directory name does not need it.
  EXPECT_TRUE(validate_manifest(Json::object(), "y").empty());
  EXPECT_EQ(logs.count("无法加载 manifest schema"), 1u);  // once per process
  detail::reset_schema_cache();
}

TEST(ManifestFile, ByteOrderMarkAndBadUtf8AreFormatErrors) {
  test::TempDir dir;
  // EF BB BF is the UTF-8 byte order mark, and the FF in the next file can never occur in UTF-8.
  test::write_file(dir.path() / "bom.json", "\xEF\xBB\xBF{\"name\": \"x\"}");
  test::write_file(dir.path() / "bad.json", "{\"name\": \"\xFF\"}");
  test::write_file(dir.path() / "ok.json", "{\"name\": \"x\"}");
  EXPECT_THROW(read_manifest_file(dir.path() / "bom.json"), ValueError);
  EXPECT_THROW(read_manifest_file(dir.path() / "bad.json"), ValueError);
  EXPECT_EQ(read_manifest_file(dir.path() / "ok.json")["name"], "x");
}

TEST(PluginName, RuleTable) {
  for (const char* good : {"a", "demo_2", "x234567890123456789012345678901234567890123456789012345678901234"}) {
    EXPECT_TRUE(is_valid_plugin_name(good)) << good;
  }
  // The two long names straddle the limit: 64 characters pass and 65 fail. In many regex engines $
  // also matches before a final newline, which is what the "a\n" entry guards against.
  for (const char* bad : {"", "MyPlugin", "1abc", "_x", "a-b", "a\n", "x2345678901234567890123456789012345678901234567890123456789012345"}) {
    EXPECT_FALSE(is_valid_plugin_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace larkspan::plugin
