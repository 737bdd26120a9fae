// The bank's change log: paging through it and clearing it.
#pragma once

#include "larkspan/server/handler.h"

namespace larkspan::server::routes {

class MetadataRoutes : public virtual HandlerCore {
 public:
  static void register_handlers(HandlerRegistry& r);

  // declares db_path, table_name, record_id, limit ("100"), offset ("0")
  void _change_log_list(const RouteArgs& kw);
  // body {db_path, before_date}
  void _change_log_cleanup(const RouteArgs& kw);
};

}  // namespace larkspan::server::routes
