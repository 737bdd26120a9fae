// Health probe, version, configuration and the front end's text-file routes.
#pragma once

#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

class HealthRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void health(const RouteArgs& args);            // {status: "ok", version}
  void version(const RouteArgs& args);           // {version}
  void config(const RouteArgs& args);            // version, server, paths, wps_integration
  void config_save_txt(const RouteArgs& args);   // body {path, content}
  void config_read_txt(const RouteArgs& args);   // body {path}
};

}  // namespace larkspan::server::routes
