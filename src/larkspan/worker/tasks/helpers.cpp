/*
 * Turns loosely typed task input and raw WordprocessingML text into plain values, and builds a
 * Word fragment and a temporary path. The functions stand alone and can be called in any order.
 * What outlives a call is constant: the patterns and the finished template are local statics built
 * on first use. Task params and knowledge trees of the wrong shape are refused with ValueError,
 * while an unknown position passes through.
 */
#include "larkspan/worker/tasks/helpers.h"

#include <filesystem>
#include <utility>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/opc/fragment.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/platform/paths.h"

namespace larkspan::worker::tasks {
namespace {

const Regex& re_wt_tag() {
  // The \b keeps <w:tab> and <w:tbl> from matching as <w:t>, and DOTALL lets a text span line
  // feeds.
  static const Regex re(R"re(<w:t\b[^>]*>(.*?)</w:t>)re", Regex::DOTALL);
  return re;
}
const Regex& re_whitespace() {
  static const Regex re("[ \t]+");
  return re;
}
const Regex& re_multi_newline() {
  static const Regex re("\n{3,}");
  return re;
}

const char* position_alias(std::string_view v) {
  if (v == "after" || v == "题后") return "after";
  if (v == "end" || v == "卷末") return "end";
  return nullptr;
}

// Both texts go into the XML unescaped, so a caller must pass text without raw "<" or "&".
std::string label_line(std::string_view label, std::string_view hint) {
  std::string p = "<w:p><w:pPr><w:rPr><w:b/></w:rPr></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>";
  p += label;
  p += "</w:t></w:r><w:r><w:rPr><w:color w:val=\"808080\"/></w:rPr><w:t>";
  p += hint;
  p += "</w:t></w:r></w:p>";
  return p;
}

}  // namespace

Json normalize_position(const Json& value) {
  if (value.is_string()) {
    if (const char* alias = position_alias(value.get_ref<const std::string&>())) return alias;
  }
  return value;
}

std::string normalize_position(const std::string& value) {
  const char* alias = position_alias(value);
  return alias ? std::string(alias) : value;
}

std::string normalize_position(const char* value) { return normalize_position(std::string(value ? value : "")); }

Json task_params(const Json& task) {
  if (!task.is_object() || !task.contains("params")) return Json::object();
  const Json& p = task["params"];
  if (p.is_object()) return p;
  if (!p.is_string()) throw ValueError("任务参数必须是 JSON 文本");
  Json parsed = loads(p.get<std::string>());
  // One level of encoding is undone: text that itself holds a quoted JSON text parses to a string,
  // not a map, and is refused.
  if (!parsed.is_object()) throw ValueError("任务参数必须是 JSON 对象");
  return parsed;
}

std::vector<std::string> extract_rids_from_opc(std::string_view opc_xml) {
  return opc::fragment_relationship_ids(opc_xml);
}

std::string make_temp_docx_path(std::string_view prefix) {
  std::string hex;
  // Twelve digits are the UUID's first two groups (8 + 4), so the loop skips one hyphen and stops
  // before the fixed version digit.
  for (char c : uuid4()) {
    if (c != '-') hex += c;
    if (hex.size() == 12) break;
  }
  std::filesystem::path dir = std::filesystem::absolute(platform::temp_dir());
  return (dir / (std::string(prefix) + "_" + hex + ".docx")).string();
}

std::string extract_opc_text(std::string_view opc_str) {
  if (opc_str.empty()) return {};
  std::string joined;
  // Nothing is put between matches, so a word split over runs is made whole, but paragraphs "A"
  // and "B" also give "AB".
  for (const Match& m : re_wt_tag().find_all(opc_str)) joined += m.group(1);
  std::string text = unicode::strip(joined);
  text = re_whitespace().sub(" ", text);
  text = re_multi_newline().sub("\n\n", text);
  return text;
}

Json build_kp_name_map(const Json& tree) {
  Json map = Json::object();
  if (!tree.is_array()) return map;
  // Depth first, pre-order, without recursion: a stack of (list, next index).
  std::vector<std::pair<const Json*, size_t>> stack{{&tree, 0}};
  while (!stack.empty()) {
    auto& [list, index] = stack.back();
    if (index >= list->size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the children are pushed: emplace_back may reallocate the stack and
    // leave list and index dangling. node stays valid because it points into the tree. For [A[B],
    // C] the order is A, B, C.
    const Json& node = (*list)[index++];
    if (!node.is_object() || !node.contains("name") || !node["name"].is_string() || !node.contains("id")) {
      throw ValueError("知识点节点缺少 name 或 id");
    }
    map[node["name"].get<std::string>()] = node["id"];
    auto children = node.find("children");
    if (children != node.end() && children->is_array() && !children->empty()) {
      stack.emplace_back(&*children, 0);
    }
  }
  return map;
}

std::string build_question_template_xml() {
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

}  // namespace larkspan::worker::tasks
