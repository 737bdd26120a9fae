/*
 * Delegates writing the blank template and turns its path, or a thrown exception's text, into the
 * task's result.
 */
#include "larkspan/worker/tasks/question_template.h"

#include "larkspan/word_gen/question_template_docx.h"

namespace larkspan::worker::tasks {

Json generate_question_template_task(const Json&) {
  try {
    std::string path = word_gen::write_blank_question_template();
    // Each inner pair starts with a string, so the braces build an object, not an array.
    return Json{{"status", "done"}, {"message", "模板已生成"}, {"docx_path", path}};
  } catch (const std::exception& e) {
    return Json{{"status", "error"}, {"message", std::string("生成模板文件失败: ") + e.what()}};
  }
}

}  // namespace larkspan::worker::tasks
