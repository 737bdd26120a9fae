// Health probe, version, configuration and the front end's text-file routes.
#pragma once

#include "larkspan/server/handler.h"

namespace larkspan::server::routes {

class HealthRoutes : public virtual HandlerCore {
 public:
  static void register_handlers(HandlerRegistry& r);

  void _health(const RouteArgs& kw);            // {status: "ok", version}
  void _version(const RouteArgs& kw);           // {version}
  void _config(const RouteArgs& kw);            // version, server, paths, wps_integration
  void _config_save_txt(const RouteArgs& kw);   // body {path, content}
  void _config_read_txt(const RouteArgs& kw);   // body {path}
};

}  // namespace larkspan::server::routes
