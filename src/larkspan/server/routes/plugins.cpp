#include "larkspan/server/routes/plugins.h"

namespace larkspan::server::routes {

void PluginHostRoutes::register_handlers(HandlerRegistry& r) {
  r.add(&PluginHostRoutes::_serve_plugin_root_resource, "_serve_plugin_root_resource", {"alias", "subpath"});
}

void PluginHostRoutes::_serve_plugin_root_resource(const RouteArgs& kw) {
  _send_error("NOT_FOUND", "请求的资源不存在: /" + arg(kw, "alias") + "/" + arg(kw, "subpath"));
}

}  // namespace larkspan::server::routes
