// The request handler the server runs: one object per request, combining the
// route mixins, dispatching through the ordered route table.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "larkspan/server/handler.h"
#include "larkspan/server/routes/assets.h"
#include "larkspan/server/routes/banks.h"
#include "larkspan/server/routes/basket.h"
#include "larkspan/server/routes/exam.h"
#include "larkspan/server/routes/health.h"
#include "larkspan/server/routes/knowledge_points.h"
#include "larkspan/server/routes/metadata.h"
#include "larkspan/server/routes/pdf.h"
#include "larkspan/server/routes/plugins.h"
#include "larkspan/server/routes/questions.h"
#include "larkspan/server/routes/system.h"
#include "larkspan/server/routes/update.h"

namespace larkspan::server {

// Lower-cased suffix -> Content-Type of add-in files.
const std::map<std::string, std::string>& _ADDIN_MIME_TYPES();

// The add-in root, resolved for every request: the add-in's own folder
// "wps_addin" beside the programs in an installed run (one level up when their
// folder is named "server"); in a development run LARKSPAN_ADDIN_DIR when set
// (for tests), else the "wps_addin" that the build assembles beside the
// programs. Never the programs' folder.
std::filesystem::path _get_addin_dir();

class _BaseAPIHandler : public routes::HealthRoutes,
                        public routes::QuestionRoutes,
                        public routes::KnowledgePointRoutes,
                        public routes::BankRoutes,
                        public routes::BasketRoutes,
                        public routes::ExamRoutes,
                        public routes::PdfRoutes,
                        public routes::SystemRoutes,
                        public routes::MetadataRoutes,
                        public routes::AssetRoutes,
                        public routes::UpdateRoutes,
                        public routes::PluginHostRoutes {
 public:
  _BaseAPIHandler(HttpConnection& conn, RequestHead head) { init_context(&conn, std::move(head)); }

  void do_GET() { _dispatch("GET"); }
  void do_POST() { _dispatch("POST"); }
  void do_PUT() { _dispatch("PUT"); }
  void do_DELETE() { _dispatch("DELETE"); }
  void _dispatch(const std::string& method);

  void _wps_addin(const RouteArgs& kw);  // declares `subpath`
  void _serve_static_file(const std::filesystem::path& file_path);

  // Every handler of the class by name (built once).
  static const HandlerRegistry& registry();
};

using APIRequestHandler = _BaseAPIHandler;

// The first row of the route table that takes (method, target): its handler
// name and the route arguments (decoded groups, then query parameters).
struct RouteMatch {
  std::string handler;
  RouteArgs args;
};
std::optional<RouteMatch> resolve_route(const std::string& method, const std::string& target);

// Serves one connection: reads the head, answers 501 for a method without an
// entry, 400 for more than one Host, 403 for a Host that is not this server
// or an Origin that is not admitted (_cors_ok), whatever the method and body;
// then OPTIONS without dispatch, else dispatches.
void handle_connection(HttpConnection& conn);

// The path and query of a request target as a URL reference: the scheme and
// host of an absolute target are ignored, the fragment and the last segment's
// ";" parameters dropped. The path stays percent-encoded.
std::pair<std::string, std::string> split_target(const std::string& target);
// Query pairs: "+" is a blank, escapes decoded as UTF-8 (invalid -> U+FFFD);
// pairs without a value are dropped; the first value of a key counts.
std::map<std::string, std::string> parse_query(const std::string& query);
// Percent-decoding as UTF-8 with U+FFFD for invalid sequences; "+" stays.
std::string unquote(const std::string& s);

}  // namespace larkspan::server
