#include "larkspan/server/routes/plugins.h"

namespace larkspan::server::routes {


void PluginHostRoutes::serve_plugin_root_resource(const RouteArgs& args) {
  send_error("NOT_FOUND", "请求的资源不存在: /" + args.text("alias") + "/" + args.text("subpath"));
}

}  // namespace larkspan::server::routes
