// Which question route a request reaches, and the pure helpers of the
// question routes: type names, previews, image links, content types,
// knowledge-name matching and the edit template body.
#include <gtest/gtest.h>

#include "larkspan/common/json.h"
#include "larkspan/server/route_table.h"
#include "larkspan/server/routes/questions.h"
#include "larkspan/server/routes/knowledge_names.h"

namespace larkspan::server {
namespace {

// One request and what resolve_route must make of it. The values are compared as a whole map, so
// an extra argument fails a case just as a missing one does.
struct RouteCase {
  std::string method, target, handler;
  RouteValues args;  // every argument the handler may read
};

// Path groups and query values end up in one map, and where both give the same key the query's
// value stands: /api/questions/q1?id=q2 yields id "q2". Segments are split before they are
// decoded, so a%2Fb stays a single id "a/b", and a plus sign in a path stays a plus. The list case
// also shows that _t is left out of the values.
TEST(QuestionDispatch, FixedPathsWinOverIdsAndQueryOverridesGroups) {
  const std::vector<RouteCase> cases = {
      {"GET", "/api/questions/types", "_question_types", {}},
      {"GET", "/api/questions/difficulties", "_question_difficulties", {}},
      {"GET", "/api/questions/count?knowledge_id=k1", "_question_count", {{"knowledge_id", "k1"}}},
      {"GET", "/api/questions/search?keyword=%E5%87%BD%E6%95%B0", "_question_list", {{"keyword", "函数"}}},
      {"GET", "/api/questions?page=2&page_size=5&_t=123", "_question_list", {{"page", "2"}, {"page_size", "5"}}},
      {"GET", "/api/questions/", "_question_list", {}},
      {"GET", "/api/questions/usage", "_usage_stats", {}},
      {"GET", "/api/questions/usage/stats?section=most_used", "_usage_stats", {{"section", "most_used"}}},
      {"POST", "/api/questions/usage/export", "_usage_export", {}},
      {"POST", "/api/questions/usage/cleanup", "_usage_cleanup", {}},
      {"GET", "/api/questions/q1/usage", "_question_usage", {{"id", "q1"}}},
      {"GET", "/api/questions/q1/media/rId5", "_question_media", {{"id", "q1"}, {"rid", "rId5"}}},
      {"GET", "/api/questions/a%2Fb", "_question_detail", {{"id", "a/b"}}},
      {"GET", "/api/questions/a%2Fb/media/rId2", "_question_media", {{"id", "a/b"}, {"rid", "rId2"}}},
      {"GET", "/api/questions/%E9%A2%98+1", "_question_detail", {{"id", "题+1"}}},
      {"GET", "/api/questions/q1?id=q2", "_question_detail", {{"id", "q2"}}},
      {"GET", "/api/questions/q1/media/rId1?rid=rId9&db_path=%2Ftmp%2Fb.lqbx", "_question_media",
       {{"id", "q1"}, {"rid", "rId9"}, {"db_path", "/tmp/b.lqbx"}}},
      {"DELETE", "/api/questions/q1?id=q9", "_question_delete", {{"id", "q9"}}},
      {"PUT", "/api/questions/q1/edit?id=q7", "_question_edit", {{"id", "q7"}}},
      {"POST", "/api/questions", "_question_create", {}},
      {"POST", "/api/questions/import", "_question_import", {}},
      {"POST", "/api/questions/batch-import", "_question_batch_import", {}},
      {"POST", "/api/questions/batch-delete", "_question_batch_delete", {}},
      {"POST", "/api/questions/batch-edit", "_question_batch_edit", {}},
      {"POST", "/api/questions/parse-docx", "_question_parse_docx", {}},
      {"POST", "/api/questions/template", "_question_template", {}},
      {"POST", "/api/questions/template-sync", "_question_template_sync", {}},
      {"POST", "/api/questions/q1/edit-template", "_question_edit_template", {{"id", "q1"}}},
  };
  for (const auto& c : cases) {
    auto m = resolve_route(c.method, c.target);
    // An assertion, because the match is dereferenced on the next lines.
    ASSERT_TRUE(m.has_value()) << c.method << " " << c.target;
    EXPECT_EQ(m->route->name, c.handler) << c.method << " " << c.target;
    EXPECT_EQ(m->values, c.args) << c.method << " " << c.target;
  }
}

// None of these requests may reach a question handler. For a GET there are two acceptable
// outcomes, no match or the plug-in row, while for the other methods only no match will do.
TEST(QuestionDispatch, PathsWithoutARowAreNotFound) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PUT", "/api/questions/q1"},            // edits go to /edit only
      {"GET", "/api/questions/q1/media"},      // no relationship id
      {"GET", "/api/questions/q1/media/a/b"},  // an encoded "/" is needed in a rid
      {"DELETE", "/api/questions"},
      {"GET", "/api/questionsx"},
  };
  // GETs may still fall through to the plug-in resource row at the end of
  // the table; no question handler takes them.
  for (const auto& [method, target] : cases) {
    auto m = resolve_route(method, target);
    if (m) {
      EXPECT_EQ(m->route->name, "_serve_plugin_root_resource") << method << " " << target;
    }
    // The check above accepts the plug-in row for whatever method is asked, so this one is needed
    // to pin down that a PUT or DELETE without a row matches nothing at all.
    if (method != "GET") {
      EXPECT_FALSE(m.has_value()) << method << " " << target;
    }
  }
  // A GET of a fixed POST path is a question id, not the fixed route.
  auto m = resolve_route("GET", "/api/questions/batch-import");
  ASSERT_TRUE(m);
  // The row for batch-import is a POST row, so for a GET the path is read as /api/questions/
  // followed by an id, here "batch-import".
  EXPECT_EQ(m->route->name, "_question_detail");
}

// The names are written out by hand and rows with other names are skipped, so a new question
// handler is covered only once its name is added to the set. Comparing sets lets several rows
// share one name.
TEST(QuestionDispatch, EveryQuestionRowHoldsItsHandler) {
  std::set<std::string> names = {"_question_list", "_question_types", "_question_difficulties", "_question_count",
                                 "_question_detail", "_question_media", "_question_delete", "_question_create",
                                 "_question_edit", "_question_batch_delete", "_question_batch_edit",
                                 "_question_import", "_question_template", "_question_template_sync",
                                 "_question_edit_template", "_question_usage", "_usage_stats", "_usage_export",
                                 "_usage_cleanup", "_question_parse_docx", "_question_batch_import"};
  std::set<std::string> seen;
  for (const auto& row : route_entries()) {
    if (!names.count(row.name)) continue;
    seen.insert(row.name);
    EXPECT_NE(row.handler, nullptr) << row.name;
    EXPECT_FALSE(row.any_body) << row.name;  // question routes take JSON bodies only
  }
  // Fails when a listed name has no row left in the table, which the loop by itself would pass
  // over in silence.
  EXPECT_EQ(seen, names);
  // Rows naming one handler hold that same function.
  auto a = resolve_route("GET", "/api/questions/search");
  auto b = resolve_route("GET", "/api/questions");
  ASSERT_TRUE(a && b);
  // Two separate rows, one for the search path and one for the list, must lead to one function,
  // while the detail row must hold another.
  EXPECT_NE(a->route, b->route);
  EXPECT_EQ(a->route->handler, b->route->handler);
  EXPECT_NE(a->route->handler, resolve_route("GET", "/api/questions/q1")->route->handler);
}

// Known codes are matched without regard to case or surrounding blanks, so " CHOICE " gives 选择题. A
// missing or empty type gives 未知, and text that is no known code comes back as written: "Reading"
// keeps its capital.
TEST(QuestionHelpers, TypeDisplayNames) {
  using routes::display_question_type;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "未知"}, {"", "未知"},          {"choice", "选择题"}, {" CHOICE ", "选择题"},
      {"Fill", "填空题"},     {"essay", "简答题"},   {" 判断题 ", "判断题"}, {"Reading", "Reading"},
      {"阅读理解", "阅读理解"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(display_question_type(in), out) << in.value_or("(none)");
}

// Tags and entities leave only blanks behind, and runs of blanks shrink to one: the &amp; and
// &#20013; of the first case are dropped, not decoded, giving "a b c". When content_html is blank
// or is itself Word markup, the text is taken from content_opc; with neither there, the preview is
// empty.
TEST(QuestionHelpers, PreviewText) {
  using routes::make_preview_text;
  const std::string opc = R"(<w:p><w:r><w:t>题干</w:t></w:r><w:r><w:t xml:space="preserve"> 文本</w:t></w:r></w:p>)";
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"content_html", "<p>a  &amp; <b>b</b>\t&#20013; c</p>"}}, "a b c"},
      {Json{{"content_html", "<w:p><w:r><w:t>x</w:t></w:r></w:p>"}, {"content_opc", opc}}, "题干 文本"},
      {Json{{"content_html", "   "}, {"content_opc", opc}}, "题干 文本"},
      {Json{{"content_html", nullptr}, {"content_opc", ""}}, ""},
      {Json{{"content_html", std::string(250, 'x')}}, std::string(200, 'x')},
  };
  for (const auto& [q, out] : cases) EXPECT_EQ(make_preview_text(q), out) << q.dump();
  // Each of these characters takes three bytes in UTF-8, so the 300 make 900 bytes and the
  // expected cut is 600 bytes long. A limit counted in bytes would stop after 66 characters, in
  // the middle of the next.
  std::string long_cn;
  for (int i = 0; i < 300; ++i) long_cn += "题";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "题";
  EXPECT_EQ(make_preview_text(Json{{"content_html", long_cn}}), cut);  // characters, not bytes
}

TEST(QuestionHelpers, ImageLinksAndTypes) {
  // The bank's path travels as a query value, so the colon, the backslashes, the Chinese
  // characters and the blank are all percent-encoded, the blank as %20.
  EXPECT_EQ(routes::media_url("q-1", "rId7", "C:\\题库\\a b.lqbx"),
            "/api/questions/q-1/media/rId7?db_path=C%3A%5C%E9%A2%98%E5%BA%93%5Ca%20b.lqbx");
  // Only the unreserved marks _ . - ~ stay as they are. The slash is encoded too, and so is the
  // plus, which a form-style query would read as a blank.
  EXPECT_EQ(routes::quote_db_path("/tmp/x_y.z-~+"), "%2Ftmp%2Fx_y.z-~%2B");
  // The type follows from the text after the last dot, in either case: a.b.webp is image/webp. A
  // name without an extension, or with one that is not known such as .emf, falls back to plain
  // bytes.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"a.PNG", "image/png"}, {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.svg", "image/svg+xml"},
      {"a.tif", "image/tiff"}, {"a.ico", "image/x-icon"}, {"a.emf", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {"a.b.webp", "image/webp"},
  };
  for (const auto& [name, ct] : types) EXPECT_EQ(routes::media_content_type(name), ct) << name;
  // A check of the path's text alone: the name must end in .lqbx, in either case, with something
  // before the dot. "/a/.lqbx" is refused because it is all extension, and "/a/b.lqbx/" because it
  // ends as a folder.
  for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{
           {"/a/b.lqbx", true}, {"/a/B.LQBX", true}, {"/a/b.db", false}, {"/a/.lqbx", false},
           {"/a/b.lqbx/", false}, {"b.lqbx.txt", false}, {"/etc/passwd", false}})
    EXPECT_EQ(routes::is_bank_path(path), ok) << path;
}

// The text is cut into names, each looked up by equality first and by containment after that. 三角函数
// yields k4 although it also holds 函数, and 极限 finds 极限与连续. Ids follow the order of the names in
// the text, repeated names give repeated ids, and blank names give none.
TEST(QuestionHelpers, KnowledgeNamesMatchExactlyThenByContainment) {
  Json map = Json::object();
  map["函数"] = "k1";
  map["导数"] = "k2";
  map["极限与连续"] = "k3";
  map["三角函数"] = "k4";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"函数；导数, 极限", {"k1", "k2", "k3"}},
      {"函数、导数", {"k1"}},  // the ideographic comma separates nothing
      {"三角函数，函数", {"k4", "k1"}},
      {"无关", {}},
      {"  ;, ", {}},
      {"导数;导数", {"k2", "k2"}},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(routes::match_knowledge_names(map, text), ids) << text;
  EXPECT_TRUE(routes::match_knowledge_names(Json::object(), "函数").empty());
}

// With nothing to show, each field gets its placeholder. The custom_tags value is valid JSON but
// an array, not an object, and counts as no tags, so the hint about tags appears as well.
TEST(QuestionHelpers, EditTemplateOfAnEmptyQuestion) {
  Json q = {{"id", ""}, {"content_opc", nullptr}, {"custom_tags", "[1]"}};
  // No bank exists at this path, and the template must still be built, from the question's own
  // fields.
  db::Bank bank("/nonexistent/none.lqbx");
  std::string xml = routes::build_question_edit_template_xml(q, bank);
  auto label = [](const std::string& l, const std::string& v) {
    return "<w:p><w:pPr><w:rPr><w:b/></w:rPr></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>" + l +
           "</w:t></w:r><w:r><w:t xml:space=\"preserve\">" + v + "</w:t></w:r></w:p>";
  };
  auto hint = [](const std::string& h) {
    return "<w:p><w:pPr><w:rPr><w:i/></w:rPr></w:pPr><w:r><w:rPr><w:i/><w:color w:val=\"999999\"/></w:rPr>"
           "<w:t xml:space=\"preserve\">" + h + "</w:t></w:r></w:p>";
  };
  // Equality over the whole string fixes the order of the paragraphs too: type, difficulty,
  // knowledge points, then the hints for answer, analysis and tags. A null content_opc adds no
  // paragraph ahead of them.
  EXPECT_EQ(xml, label("【题型】", "[请填入题型]") + label("【难度】", "[请填入难度]") +
                     label("【知识点】", "[请填入知识点]") + hint("请在此填入答案（可包含公式、图片等）") +
                     hint("请在此填入解析（可包含公式、图片等）") +
                     hint("[可选] 【自定义标签名】标签值，如：【来源】高考"));
}

// The stem is stored here as a whole document, the answer as plain text and the analysis as Word
// markup, so one template covers the three ways a field is put in.
TEST(QuestionHelpers, EditTemplateEscapesAndEmbeds) {
  Json q = {{"id", "x"},
            {"content_opc", "<w:document><w:body><w:p><w:r><w:t>S</w:t></w:r></w:p></w:body></w:document>"},
            {"difficulty", "a<b&c"},
            {"answer", "42"},
            {"analysis_opc", "<w:p><w:r><w:t>AN</w:t></w:r></w:p>"},
            {"custom_tags", R"({"来源": "高考", " ": "x", "R&D": 3})"}};
  db::Bank bank("/nonexistent/none.lqbx");
  std::string xml = routes::build_question_edit_template_xml(q, bank);
  const std::string spacer = R"(<w:p><w:r><w:t xml:space="preserve"> </w:t></w:r></w:p>)";
  // Searching backwards from position 0 makes this a test of how the text starts: only the
  // paragraphs inside the body are taken over, without the document and body elements, and a blank
  // paragraph follows them.
  EXPECT_EQ(xml.rfind("<w:p><w:r><w:t>S</w:t></w:r></w:p>" + spacer, 0), 0u);
  EXPECT_NE(xml.find(">a&lt;b&amp;c<"), std::string::npos);
  EXPECT_NE(xml.find("<w:t>【答案】</w:t></w:r><w:r><w:t xml:space=\"preserve\">42</w:t>"), std::string::npos);
  // A plain answer shares the paragraph of its label, but markup brings paragraphs of its own, so
  // the label's paragraph is closed first and the markup follows it.
  EXPECT_NE(xml.find("<w:t>【解析】</w:t></w:r></w:p><w:p><w:r><w:t>AN</w:t></w:r></w:p>" + spacer), std::string::npos);
  EXPECT_NE(xml.find("<w:t>【来源】</w:t></w:r><w:r><w:t xml:space=\"preserve\">高考</w:t>"), std::string::npos);
  EXPECT_NE(xml.find("<w:t>【R&amp;D】</w:t></w:r><w:r><w:t xml:space=\"preserve\">3</w:t>"), std::string::npos);
  // The tag whose name is a single blank is left out, and once real tags are shown the hint on how
  // to write one is gone.
  EXPECT_EQ(xml.find("【 】"), std::string::npos);
  EXPECT_EQ(xml.find("自定义标签名"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::server
