// A question split from a document becomes the store's argument record.
#include "larkspan/db/parsed_question_row.h"

#include <gtest/gtest.h>

namespace larkspan::db {
namespace {

std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// full_opc becomes the content when it is filled, and stem_opc stands in when it is not. Plain
// texts come from the fragments, as para("A") yields the answer "A".
TEST(ParsedQuestionRow, TakesTheBlockOrTheStemAndLeavesEmptyValuesOut) {
  opc::ParsedQuestion only_stem;
  only_stem.stem_opc = para("只有题干");
  only_stem.question_type = "";
  // Called without a second argument, so changed_by falls back to "parser".
  NewQuestion a = new_question_from(only_stem);
  EXPECT_EQ(a.content_opc.value_or(""), only_stem.stem_opc);
  EXPECT_EQ(a.content_html.value_or(""), "只有题干");
  EXPECT_FALSE(a.answer_opc);
  EXPECT_FALSE(a.analysis_opc);
  EXPECT_FALSE(a.question_type);  // an empty type is no type
  EXPECT_TRUE(a.custom_tags.is_null());
  EXPECT_EQ(a.changed_by, "parser");

  // The copy keeps stem_opc filled, so the content_opc check below shows that the block wins over
  // a stem that is also there.
  opc::ParsedQuestion full = only_stem;
  full.full_opc = para("1. 题干") + para("【答案】A");
  full.answer_opc = para("A");
  full.analysis_opc = para("因为");
  full.question_type = "选择题";
  full.difficulty = "中等";
  full.tags = Json{{"来源", "期中"}};
  NewQuestion b = new_question_from(full, "user");
  EXPECT_EQ(b.content_opc.value_or(""), full.full_opc);
  EXPECT_EQ(b.answer.value_or(""), "A");
  EXPECT_EQ(b.answer_opc.value_or(""), full.answer_opc);
  EXPECT_EQ(b.analysis.value_or(""), "因为");
  EXPECT_EQ(b.question_type.value_or(""), "选择题");
  EXPECT_EQ(b.difficulty.value_or(""), "中等");
  EXPECT_EQ(b.custom_tags, full.tags);
  EXPECT_EQ(b.changed_by, "user");
}

}  // namespace
}  // namespace larkspan::db
