/*
 * Makes names for temporary Word files from random UUIDs and writes the blank question template
 * under one.
 */
#include "larkspan/word_gen/question_template_docx.h"

#include <filesystem>

#include "larkspan/common/crypto.h"
#include "larkspan/opc/question_template.h"
#include "larkspan/platform/paths.h"
#include "larkspan/word_gen/skeleton.h"

namespace larkspan::word_gen {

std::string make_temp_docx_path(std::string_view prefix) {
  std::string hex;
  // The UUID's first two groups, 8 and 4 digits, supply the 12 once the dash is skipped.
  for (char c : uuid4()) {
    if (c != '-') hex += c;
    if (hex.size() == 12) break;
  }
  std::filesystem::path dir = std::filesystem::absolute(platform::temp_dir());
  return (dir / (std::string(prefix) + "_" + hex + ".docx")).string();
}

// The file stays on disk after the return.
std::string write_blank_question_template() {
  std::string xml = opc::build_question_template_xml();
  std::string path = make_temp_docx_path("lp_q_tpl");
  wrap_xml_in_docx(xml, path);
  return path;
}

}  // namespace larkspan::word_gen
