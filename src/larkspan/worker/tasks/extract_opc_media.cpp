#include "larkspan/worker/tasks/extract_opc_media.h"

namespace larkspan::worker::tasks::extract_opc_media {

Json handle(const Json&) {
  return Json{{"status", "error"}, {"message", "该功能尚未提供"}};
}

}  // namespace larkspan::worker::tasks::extract_opc_media
