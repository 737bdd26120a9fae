// User settings, task status and the add-in's utility routes.
#pragma once

#include <optional>
#include <string>

#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

// A running task not written for longer than this is taken as abandoned.
inline constexpr double kZombieSeconds = 300.0;

class SystemRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void settings_get(const RouteArgs& args);
  void settings_set(const RouteArgs& args);
  void task_status(const RouteArgs& args);  // reads `id`
  void util_xml_to_docx(const RouteArgs& args);
  void util_temp_file_delete(const RouteArgs& args);
  void util_opc_to_html(const RouteArgs& args);
};

// The stored text of a settings value: true/false as 1/0, integers in decimal,
// reals as SQLite's text form of a real, text unchanged, null as "None".
// Throws ValueError for a map or a list.
std::string setting_text(const Json& v);

// Seconds since an ISO-8601 time (a missing offset counts as UTC); no value
// when the text is not such a time.
std::optional<double> seconds_since_iso(const std::string& iso);

}  // namespace larkspan::server::routes
