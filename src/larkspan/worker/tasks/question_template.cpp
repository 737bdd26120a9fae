#include "larkspan/worker/tasks/question_template.h"

#include "larkspan/word_gen/skeleton.h"
#include "larkspan/worker/tasks/helpers.h"

namespace larkspan::worker::tasks {

std::string write_blank_question_template() {
  std::string xml = worker::tasks::build_question_template_xml();
  std::string path = worker::tasks::make_temp_docx_path("lp_q_tpl");
  word_gen::wrap_xml_in_docx(xml, path);
  return path;
}

Json generate_question_template_task(const Json&) {
  try {
    std::string path = write_blank_question_template();
    return Json{{"status", "done"}, {"message", "模板已生成"}, {"docx_path", path}};
  } catch (const std::exception& e) {
    return Json{{"status", "error"}, {"message", std::string("生成模板文件失败: ") + e.what()}};
  }
}

}  // namespace larkspan::worker::tasks
