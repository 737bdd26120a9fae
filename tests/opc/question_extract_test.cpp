#include "larkspan/opc/question_extract.h"

#include <gtest/gtest.h>

#include "larkspan/opc/fragment.h"
#include "larkspan/opc/question_split.h"
#include "split_test_util.h"

namespace larkspan::opc {
namespace {

using namespace splittest;

ParsedQuestion extract(const Body& b, const std::string& number = "1") {
  auto d = QuestionSplitter::build_descriptors(b.children);
  auto q = detail::extract_single_question(d, number);
  EXPECT_TRUE(q.has_value());
  return q.value_or(ParsedQuestion{});
}

std::string para(const std::string& text) { return splittest::body_fragment(text); }

TEST(QuestionExtract, EmptyRangeGivesNothing) { EXPECT_FALSE(detail::extract_single_question({}, "1").has_value()); }

TEST(QuestionExtract, Fields) {
  struct Case {
    const char* body;
    const char* stem;
    const char* answer;
    const char* analysis;
    const char* type;  // "" absent/empty
    const char* difficulty;
    const char* knowledge;
  } cases[] = {
      {"1.下列数中最大的是 / A．1　B．2 / 【答案】B / 【解析】比较大小", "下列数中最大的是\nA．1　B．2", "B", "比较大小", "选择题", "", ""},
      // the value on a tag line is kept whatever the tag's exact name
      {"1.题干 / 【参考答案】A", "题干", "A", "", "", "", ""},
      {"1.题干 / 【答案解析】因为如此", "题干", "", "因为如此", "", "", ""},
      {"1.题干 / 故选：【答案】C", "题干", "C", "", "", "", ""},
      // an info value ends at the next tag on its line
      {"1.题干 / 【题型】选择题【难度】易", "题干", "", "", "选择题", "易", ""},
      {"1.题干 / 【知识点】函数【难度】难", "题干", "", "", "", "难", "函数"},
      {"1.题干 / 【章节】第一章", "题干", "", "", "", "", "第一章"},
      {"1.题干 / 【题型】选择题 / 【题型】填空题", "题干", "", "", "选择题", "", ""},
      // an empty answer tag does not take the next tag line as its value
      {"1.题干 / 【答案】 / 【解析】因为", "题干", "", "因为", "", "", ""},
      {"1.题干 / 【解析】先解析 / 【答案】后答案", "题干", "后答案", "先解析", "", "", ""},
      // type guesses, full-width option letters included
      {"1.下列是偶数的是 / Ａ．1　Ｂ．2", "下列是偶数的是\nＡ．1　Ｂ．2", "", "", "选择题", "", ""},
      {"1.下列是偶数的是 / A、1　B、2", "下列是偶数的是\nA、1　B、2", "", "", "选择题", "", ""},
      {"1.中国的首都是___", "中国的首都是___", "", "", "填空题", "", ""},
      {"1.地球是圆的，对吗 / 【答案】正确", "地球是圆的，对吗", "正确", "", "判断题", "", ""},
      {"1.求证三角形内角和为180度", "求证三角形内角和为180度", "", "", "证明题", "", ""},
      {"1.题干 / 【解析】see the data.", "题干", "", "see the data.", "", "", ""},
      {"1.一句话", "一句话", "", "", "", "", ""},
      // a stem line holding a tag is a tag line
      {"1.题干 / 阅读【材料一】后回答", "题干", "", "", "", "", ""},
      // numbers
      {"第3题：题干", "题干", "", "", "", "", ""},
      {"（2）题干", "题干", "", "", "", "", ""},
      {"題5 繁体题干", "繁体题干", "", "", "", "", ""},
      {"题干 / ①选项", "题干\n①选项", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    Body b = parse_body(paras(c.body));
    ParsedQuestion q = extract(b);
    SCOPED_TRACE(c.body);
    EXPECT_EQ(q.stem_text(), c.stem);
    EXPECT_EQ(q.answer_text(), c.answer);
    EXPECT_EQ(q.analysis_text(), c.analysis);
    EXPECT_EQ(q.question_type.value_or(""), c.type);
    EXPECT_EQ(q.difficulty.value_or(""), c.difficulty);
    EXPECT_EQ(q.knowledge_text.value_or(""), c.knowledge);
  }
}

TEST(QuestionExtract, AnswerSectionFragments) {
  // 【答案】 alone: the following paragraphs form the answer; the inline value
  // reaches across the line break
  Body b = parse_body(paras("1.题干 / 【答案】 / B / 第二段 / 【解析】略"));
  ParsedQuestion q = extract(b);
  EXPECT_EQ(q.cached_answer_text_, "B");
  EXPECT_EQ(q.answer_opc, para("B") + para("第二段"));
  // a value on the tag line is the line's own paragraph less the tag
  EXPECT_EQ(q.analysis_opc, para("略"));

  Body b2 = parse_body(paras("1.题干 / 【答案】A / 说明 / 【解析】略"));
  ParsedQuestion q2 = extract(b2);
  EXPECT_EQ(q2.answer_opc, para("A") + para("说明"));
  EXPECT_EQ(q2.cached_answer_text_, "A");

  Body b3 = parse_body(paras("1.题干 / 【参考答案】A"));
  EXPECT_EQ(extract(b3).answer_opc, para("A"));

  // the whole block, tag lines included
  EXPECT_EQ(q.full_opc, para("1.题干") + para("【答案】") + para("B") + para("第二段") + para("【解析】略"));
  EXPECT_EQ(q.source_line, 0);
  EXPECT_FALSE(q.has_image);
}

TEST(QuestionExtract, TagsAndTagSection) {
  Body b = parse_body(paras("1.题干 / 【来源】2022 / 【答案】A / 【来源】2023 / 【考点】代数 / 【难度】中 / 说明行 / 尾行"));
  ParsedQuestion q = extract(b);
  EXPECT_EQ(q.tags, (Json{{"来源", "2023"}, {"考点", "代数"}}));
  EXPECT_EQ(q.raw_tags_text, "【来源】2022\n【答案】A\n【来源】2023\n【考点】代数\n【难度】中\n说明行");
  EXPECT_EQ(detail::find_tag_section("无标签\n第二行"), "");
  EXPECT_EQ(detail::find_tag_section("a\n【x】1\n\n【y】2"), "【x】1\n\n【y】2");
}

TEST(QuestionExtract, NumberStripping) {
  // number in the first run: removed from text and markup
  Body b = parse_body(paras("1．下列说法"));
  ParsedQuestion q = extract(b);
  EXPECT_EQ(q.cached_stem_text_, "下列说法");
  EXPECT_EQ(q.stem_opc, para("下列说法"));
  // number split over two runs: removed from the text and the markup alike
  Body b2 = parse_body(paras("1|．下列说法"));
  ParsedQuestion q2 = extract(b2);
  EXPECT_EQ(q2.cached_stem_text_, "下列说法");
  EXPECT_EQ(q2.stem_opc.find("<w:t>1</w:t>"), std::string::npos);
  EXPECT_NE(q2.stem_opc.find("下列说法"), std::string::npos);
  // a number on a later line is not stripped
  auto [text, opc] = detail::strip_question_number("题干\n2.第二行", "<w:t>题干</w:t>");
  EXPECT_EQ(text, "题干\n2.第二行");
  EXPECT_EQ(opc, "<w:t>题干</w:t>");
}

// The number the text strip removes comes out of the markup whatever runs
// it is typed over; markup that does not spell it is left alone.
TEST(QuestionExtract, NumberStrippedFromRuns) {
  auto wt = [](std::initializer_list<const char*> texts) {
    std::string out = "<w:p>";
    for (const char* t : texts) out += std::string("<w:r><w:t xml:space=\"preserve\">") + t + "</w:t></w:r>";
    return out + "</w:p>";
  };
  struct Case {
    const char* what;
    std::string fragment;
    const char* prefix;
    std::string want;
  };
  const Case cases[] = {
      {"one run", wt({"1．下列"}), "1．", wt({"下列"})},
      {"number and stop in two runs", wt({"1", "．下列"}), "1．", wt({"", "下列"})},
      {"three runs, blanks after in a run of their own", wt({"第", "5", "题 ", " ", "求值"}), "第5题 ",
       wt({"", "", "", "", "求值"})},
      {"blanks before the number", wt({"  4", "、计算"}), "4、", wt({"", "计算"})},
      {"a formula after the number stays", "<w:p><w:r><w:t>1.</w:t></w:r><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></w:p>",
       "1.", "<w:p><w:r><w:t></w:t></w:r><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></w:p>"},
      {"runs that spell another text", wt({"2", "．下列"}), "1．", wt({"2", "．下列"})},
      {"markup shorter than the number", wt({"1"}), "1．", wt({"1"})},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::strip_number_from_runs(c.fragment, c.prefix), c.want) << c.what;
}

TEST(QuestionExtract, TableInStemAndImageFlag) {
  std::string table = "<w:tbl><w:tr><w:tc><w:p/></w:tc><w:tc><w:p/></w:tc></w:tr></w:tbl>";
  std::string picture =
      "<w:p><w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"rId7\"/>"
      "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
  Body b = parse_body({"2.看表", table, picture, "【答案】A"});
  ParsedQuestion q = extract(b, "2");
  EXPECT_EQ(q.cached_stem_text_, "看表\n[TABLE:1x2]");
  EXPECT_TRUE(q.has_image);
  EXPECT_NE(q.stem_opc.find("r:embed=\"rId7\""), std::string::npos);
}

TEST(ParsedQuestionRecord, ToDbDict) {
  Body b = parse_body(paras("1.题干 / 【来源】2023"));
  ParsedQuestion q = extract(b);
  Json d = q.to_db_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"content_opc", "content_html", "answer", "answer_opc", "analysis",
                                            "analysis_opc", "question_type", "difficulty", "custom_tags",
                                            "changed_by"}));
  EXPECT_EQ(d["content_opc"], q.full_opc);
  EXPECT_EQ(d["content_html"], "题干");
  EXPECT_EQ(d["answer"], "");
  EXPECT_TRUE(d["answer_opc"].is_null());
  EXPECT_TRUE(d["question_type"].is_null());
  EXPECT_EQ(d["custom_tags"], (Json{{"来源", "2023"}}));
  EXPECT_EQ(d["changed_by"], "parser");
  EXPECT_EQ(q.to_db_dict("", "user")["changed_by"], "user");

  ParsedQuestion only_stem;
  only_stem.stem_opc = para("只有题干");
  Json d2 = only_stem.to_db_dict();
  EXPECT_EQ(d2["content_opc"], only_stem.stem_opc);
  EXPECT_EQ(d2["content_html"], "只有题干");
  EXPECT_TRUE(d2["custom_tags"].is_null());
  EXPECT_EQ(only_stem.repr(), "Question(#, type=None, preview='只有题干')");

  ParseResult r;
  r.warnings.push_back("w");
  EXPECT_TRUE(r.ok());
  r.errors.push_back("e");
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace larkspan::opc
