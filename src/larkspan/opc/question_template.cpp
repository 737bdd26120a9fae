/*
 * Assembles the WordprocessingML of a new question's starting body from string literals, with
 * label_line producing each label-and-hint paragraph and a one-space paragraph separating the
 * first blocks.
 */
#include "larkspan/opc/question_template.h"

#include <string_view>

namespace larkspan::opc {
namespace {

// Both arguments go into the XML unescaped, so they must hold no raw markup characters.
std::string label_line(std::string_view label, std::string_view hint) {
  std::string p = "<w:p><w:pPr><w:rPr><w:b/></w:rPr></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>";
  p += label;
  p += "</w:t></w:r><w:r><w:rPr><w:color w:val=\"808080\"/></w:rPr><w:t>";
  p += hint;
  p += "</w:t></w:r></w:p>";
  return p;
}

}  // namespace

std::string build_question_template_xml() {
  // The lambda runs once, on the first call; C++ makes that initialization thread-safe, and
  // callers receive their own copy.
  static const std::string xml = [] {
    const std::string spacer = R"(<w:p><w:r><w:t xml:space="preserve"> </w:t></w:r></w:p>)";
    std::string s;
    s += R"(<w:p><w:pPr><w:rPr><w:b/><w:sz w:val="28"/></w:rPr></w:pPr><w:r><w:rPr><w:b/></w:rPr>)"
         R"(<w:t xml:space="preserve">1. [请在此输入题干内容]</w:t></w:r></w:p>)";
    s += spacer;
    s += R"(<w:p><w:r><w:rPr><w:i/><w:color w:val="808080"/></w:rPr>)"
         R"(<w:t xml:space="preserve">[请在此输入题目的具体内容（可包含图片、表格、公式等）]</w:t></w:r></w:p>)";
    s += spacer;
    s += label_line("【题型】", "[请填入题型，如：选择题、填空题、简答题]");
    s += label_line("【难度】", "[请填入难度，如：简单、中等、困难]");
    s += label_line("【知识点】", "[请填入知识点名称]");
    s += label_line("【答案】", "[请填入答案]");
    s += label_line("【解析】", "[请填入解析]");
    s += label_line("【自定义标签】", "[可选，请填入标签]");
    return s;
  }();
  return xml;
}

}  // namespace larkspan::opc
