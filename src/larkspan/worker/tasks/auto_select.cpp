#include "larkspan/worker/tasks/auto_select.h"

namespace larkspan::worker::tasks::auto_select {

Json handle(const Json&) {
  return Json{{"status", "error"}, {"message", "该功能尚未提供"}};
}

}  // namespace larkspan::worker::tasks::auto_select
