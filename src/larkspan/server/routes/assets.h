// The desktop window's page assets under /api/assets/.
#pragma once

#include <filesystem>

#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

// The asset root, resolved for every request: gui/frontend/assets in the
// program's package folder when it exists, else "frontend/assets" relative to
// the working folder. A development run may name another root in
// LARKSPAN_ASSETS_DIR (tests do).
std::filesystem::path get_assets_root();

class AssetRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void handle_asset(const RouteArgs& args);  // reads `subpath`
};

// The platform's guess of a media type from a file name's extension; empty
// when the extension is unknown.
std::string guess_media_type(const std::filesystem::path& p);

}  // namespace larkspan::server::routes
