// The office add-in's front-end files under /wps-addin/.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

// Lower-cased suffix -> Content-Type of add-in files.
const std::map<std::string, std::string>& addin_mime_types();

// The add-in root, resolved for every request: the add-in's own folder
// "wps_addin" beside the programs in an installed run (one level up when their
// folder is named "server"); in a development run LARKSPAN_ADDIN_DIR when set
// (for tests), else the "wps_addin" that the build assembles beside the
// programs. Never the programs' folder.
std::filesystem::path get_addin_dir();

class AddinRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void wps_addin(const RouteArgs& args);  // reads `subpath`

 private:
  void serve_static_file(const std::filesystem::path& file_path);
};

}  // namespace larkspan::server::routes
