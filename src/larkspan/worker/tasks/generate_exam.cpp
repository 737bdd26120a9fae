#include "larkspan/worker/tasks/generate_exam.h"

namespace larkspan::worker::tasks::generate_exam {

Json handle(const Json&) { return Json{{"status", "error"}, {"message", "该功能尚未提供"}}; }
Json handle_auto_exam(const Json&) { return Json{{"status", "error"}, {"message", "该功能尚未提供"}}; }

}  // namespace larkspan::worker::tasks::generate_exam
