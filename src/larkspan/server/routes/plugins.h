// Plug-in management, plug-in front-end files, plug-in worker control and the
// forwarding of /__plugin__/ requests.
//
// Handlers are added here as methods `void _name(const RouteArgs& kw);` and
// named once in register_handlers() in plugins.cpp. Until a route table row's
// handler is registered, the row answers 501 NOT_IMPLEMENTED.
#pragma once

#include "larkspan/server/handler.h"

namespace larkspan::server::routes {

class PluginHostRoutes : public virtual HandlerCore {
 public:
  static void register_handlers(HandlerRegistry& r);

  // A file under a plug-in's root alias; while no plug-in is loaded no alias
  // exists, so the answer is 404 "请求的资源不存在: /<alias>/<subpath>".
  void _serve_plugin_root_resource(const RouteArgs& kw);  // declares alias, subpath
};

}  // namespace larkspan::server::routes
