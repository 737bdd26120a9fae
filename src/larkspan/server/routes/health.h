// Health probe, version, configuration and the front end's text-file routes.
#pragma once

#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

class HealthRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void _health(const RouteArgs& args);            // {status: "ok", version}
  void _version(const RouteArgs& args);           // {version}
  void _config(const RouteArgs& args);            // version, server, paths, wps_integration
  void _config_save_txt(const RouteArgs& args);   // body {path, content}
  void _config_read_txt(const RouteArgs& args);   // body {path}
};

}  // namespace larkspan::server::routes
