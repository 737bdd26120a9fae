#include "larkspan/worker/tasks/parse_questions.h"

namespace larkspan::worker::tasks::parse_questions {

Json handle(const Json&) {
  return Json{{"status", "error"}, {"message", "该功能尚未提供"}};
}

}  // namespace larkspan::worker::tasks::parse_questions
