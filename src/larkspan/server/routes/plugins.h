// Plug-in management, plug-in front-end files, plug-in worker control and the
// forwarding of /__plugin__/ requests.
//
// Handlers are added here as methods `void _name(const RouteArgs& args);` and
// bound in their rows of the route table. A row that holds no handler yet
// answers 501 NOT_IMPLEMENTED.
#pragma once

#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

class PluginHostRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  // A file under a plug-in's root alias; while no plug-in is loaded no alias
  // exists, so the answer is 404 "请求的资源不存在: /<alias>/<subpath>".
  void serve_plugin_root_resource(const RouteArgs& args);
};

}  // namespace larkspan::server::routes
