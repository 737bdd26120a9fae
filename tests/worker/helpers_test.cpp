
/*
 * Pins down the small helpers that the tasks build on, such as id scanning, text extraction, temp
 * names and object lifetime. Most tests run a table of inputs against exact outputs and print the
 * failing input. They share no state, except that the last one flips a process-wide switch and
 * sets it back to false before it ends. The template test passes one helper's output to another,
 * so a change in text extraction can fail it too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "larkspan/common/errors.h"
#include "larkspan/common/regex.h"
#include "larkspan/platform/paths.h"
#include "larkspan/db/exam_settings.h"
#include "larkspan/db/kp_tree.h"
#include "larkspan/opc/fragment_text.h"
#include "larkspan/opc/question_template.h"
#include "larkspan/word_gen/question_template_docx.h"
#include "larkspan/worker/tasks/kept_objects.h"

namespace larkspan::worker::tasks {
namespace {

namespace fs = std::filesystem;

TEST(TaskHelpersTest, NormalizePosition) {
  // Only the exact words are translated. Case and blanks count, so "After" and " after" come back
  // as they went in, and null, numbers and objects pass through without an error.
  const std::vector<std::pair<Json, Json>> cases = {
      {"after", "after"}, {"题后", "after"}, {"end", "end"},   {"卷末", "end"},
      {"After", "After"}, {"END", "END"},     {"", ""},         {" after", " after"},
      {nullptr, nullptr}, {3, 3},             {Json::object(), Json::object()},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(db::normalize_position(in), out) << in.dump();
  EXPECT_EQ(db::normalize_position(std::string("题后")), "after");
  EXPECT_EQ(db::normalize_position("卷末"), "end");
  EXPECT_EQ(db::normalize_position("题后 "), "题后 ");
}

TEST(TaskHelpersTest, RelationshipIdsInDocumentOrder) {
  using V = std::vector<std::string>;
  // Repeats stay in the list, as the rId3 pair shows: the result has one entry per reference and
  // is not a set.
  const std::vector<std::pair<std::string, V>> cases = {
      {R"(<a:blip r:embed="rId7"/><v:imagedata r:id = "rId12"/>)", {"rId7", "rId12"}},
      {R"(<a r:embed="rId3"/><b r:embed="rId3"/>)", {"rId3", "rId3"}},
      // Any XML name is an id, in either kind of quotes, of r:embed, r:id
      // and r:link alike.
      {R"(<a r:embed='rId7'/>)", {"rId7"}},
      {R"(<a r:link="rId7"/>)", {"rId7"}},
      {R"(<a r:embed="rId7a"/><b r:embed="rIdImg1"/><c r:id="R7"/><d r:embed="R0a1b2c3d4e5f6071"/>)",
       {"rId7a", "rIdImg1", "R7", "R0a1b2c3d4e5f6071"}},
      {R"(<a r:embed="rid7"/>)", {"rid7"}},
      // Not a name, not a relationship attribute, the tail of a longer name.
      {R"(<a r:embed="7x"/><b r:embed=""/><c r:embedx="rId1"/><d wr:id="rId2"/><e x.r:id="rId3"/>)", {}},
      {"<a r:id=\n\t\"rId9\"/>", {"rId9"}},
      {"", {}},
      {"<w:p>no images</w:p>", {}},
  };
  for (const auto& [xml, ids] : cases) EXPECT_EQ(opc::extract_rids_from_opc(xml), ids) << xml;
}

TEST(TaskHelpersTest, TempDocxPath) {
  const std::string a = word_gen::make_temp_docx_path("lp_q_tpl");
  const std::string b = word_gen::make_temp_docx_path("lp_q_tpl");
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    fs::path path(p);
    EXPECT_TRUE(path.is_absolute());
    // fs::absolute on the expected side lets the comparison hold even where temp_dir() is a
    // relative path.
    EXPECT_EQ(path.parent_path(), fs::absolute(platform::temp_dir()));
    EXPECT_TRUE(Regex("lp_q_tpl_[0-9a-f]{12}\\.docx").fullmatch(path.filename().string())) << p;
    // Only a name is handed out; no file is created at that path.
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(TaskHelpersTest, PlainTextOfAFragment) {
  // Runs are joined with nothing between them, blanks and tabs shrink to one space, and three or
  // more line breaks to two. Entities stay escaped, m:t is left out, and w:tbl or w:tab must not
  // be mistaken for w:t.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<w:r><w:t>a</w:t></w:r><w:r><w:t>b</w:t></w:r>", "ab"},
      {"<w:t>one \t  two</w:t>", "one two"},
      {"<w:t>x\n\n\n\n\ny</w:t>", "x\n\ny"},
      {"<w:t>x\n\ny</w:t>", "x\n\ny"},
      {"<w:t>A &amp; B</w:t>", "A &amp; B"},
      {"<w:t>x</w:t><m:t>y</m:t>", "x"},
      {"<w:t xml:space=\"preserve\">\xc2\xa0\xe3\x80\x80 padded \xe3\x80\x80</w:t>", "padded"},
      {"<w:tbl><w:tab/><w:t>in</w:t></w:tbl>", "in"},
      {"<w:t>multi\nline</w:t>", "multi\nline"},
      {"plain text without elements", ""},
      {"", ""},
  };
  for (const auto& [xml, text] : cases) EXPECT_EQ(opc::extract_opc_text(xml), text) << xml;
}

TEST(TaskHelpersTest, KnowledgePointNameMap) {
  EXPECT_EQ(db::build_kp_name_map(Json::array()), Json::object());
  Json two = Json::parse(R"([{"id": "1", "name": "A", "children": [{"id": "2", "name": "B", "children": []}]}])");
  EXPECT_EQ(db::build_kp_name_map(two), (Json{{"A", "1"}, {"B", "2"}}));

  // Later in pre-order wins: the grandchild named A, then a later sibling.
  Json dup = Json::parse(R"([
    {"id": "r", "name": "A", "children": [
      {"id": "c", "name": "C", "children": [{"id": "g", "name": "A"}]}]},
    {"id": "s", "name": "C"}])");
  // Visiting order is r, c, g, s, so A is set to r and then g, and C to c and then s.
  EXPECT_EQ(db::build_kp_name_map(dup), (Json{{"A", "g"}, {"C", "s"}}));

  // A node without a name is refused, not skipped, whereas missing children are accepted above.
  EXPECT_THROW(db::build_kp_name_map(Json::parse(R"([{"id": "1"}])")), ValueError);
}

TEST(TaskHelpersTest, QuestionTemplate) {
  const std::string xml = opc::build_question_template_xml();
  // Ten paragraphs: eight with text and two empty ones, which appear as the blank lines in the
  // plain text below.
  EXPECT_EQ(Regex("<w:p>").find_all(xml).size(), 10u);
  EXPECT_EQ(Regex("</w:p>").find_all(xml).size(), 10u);
  EXPECT_EQ(xml.rfind("<w:p><w:pPr><w:rPr><w:b/><w:sz w:val=\"28\"/></w:rPr></w:pPr><w:r><w:rPr><w:b/></w:rPr>"
                      "<w:t xml:space=\"preserve\">1. [请在此输入题干内容]</w:t></w:r></w:p>",
                      0),
            0u);
  const std::string last =
      "<w:p><w:pPr><w:rPr><w:b/></w:rPr></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>【自定义标签】</w:t></w:r>"
      "<w:r><w:rPr><w:color w:val=\"808080\"/></w:rPr><w:t>[可选，请填入标签]</w:t></w:r></w:p>";
  // Without this check a shorter text would make the subtraction wrap round and substr throw.
  ASSERT_GE(xml.size(), last.size());
  EXPECT_EQ(xml.substr(xml.size() - last.size()), last);
  // The fragment declares no prefixes itself, so the document that takes it in must bind w.
  EXPECT_EQ(xml.find("xmlns"), std::string::npos);
  // Its plain text is what a teacher sees in the blank template, line by line.
  EXPECT_EQ(opc::extract_opc_text(xml),
            "1. [请在此输入题干内容]\n\n[请在此输入题目的具体内容（可包含图片、表格、公式等）]\n\n"
            "【题型】[请填入题型，如：选择题、填空题、简答题]\n【难度】[请填入难度，如：简单、中等、困难]\n"
            "【知识点】[请填入知识点名称]\n【答案】[请填入答案]\n【解析】[请填入解析]\n【自定义标签】[可选，请填入标签]");
}

}  // namespace
}  // namespace larkspan::worker::tasks

// A task run inside another program (the server, a polling worker) must free
// what it hands over at once; only a one-task process keeps it to its end.
TEST(TaskHelpersTest, ObjectsAreKeptOnlyInAOneTaskProcess) {
  int freed = 0;
  auto counted = [&] { return std::shared_ptr<void>(new int(0), [&](void* p) { delete static_cast<int*>(p); ++freed; }); };
  larkspan::worker::tasks::keep_until_process_end(counted());
  EXPECT_EQ(freed, 1);
  larkspan::worker::tasks::keep_objects_until_process_end(true);
  larkspan::worker::tasks::keep_until_process_end(counted());
  larkspan::worker::tasks::keep_objects_until_process_end(false);
  // Turning the switch off does not release what was handed over while it was on, so the count is
  // still 1.
  EXPECT_EQ(freed, 1);
  larkspan::worker::tasks::keep_until_process_end(counted());
  EXPECT_EQ(freed, 2);
}
