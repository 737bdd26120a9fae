#include "larkspan/worker/tasks/parse_docx_preview.h"

namespace larkspan::worker::tasks::parse_docx_preview {

Json handle(const Json&) {
  return Json{{"status", "error"}, {"message", "该功能尚未提供"}};
}

}  // namespace larkspan::worker::tasks::parse_docx_preview
