// The bank's change log: paging through it and clearing it.
#pragma once

#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

class MetadataRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  // reads db_path, table_name, record_id, limit ("100"), offset ("0")
  void change_log_list(const RouteArgs& args);
  // body {db_path, before_date}
  void change_log_cleanup(const RouteArgs& args);
};

}  // namespace larkspan::server::routes
