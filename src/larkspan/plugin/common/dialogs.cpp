/*
 * Builds the JSON objects for a successful and a failed answer from the caller's values.
 */
#include "larkspan/plugin/common/dialogs.h"

namespace larkspan::plugin::common {

Json make_success_response(const Json& data, const std::string& message, const Json& extra) {
  Json out = Json::object();
  out["success"] = true;
  out["data"] = data;
  out["message"] = message;
  if (extra.is_object()) {
    // Copied last, so an extra entry named success, data or message replaces the value set above.
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

Json make_error_response(const std::string& message, const std::string& code, const std::optional<Json>& details) {
  Json inner = Json::object();
  inner["code"] = code;
  inner["message"] = message;
  // A details value of JSON null is still written.
  if (details) inner["details"] = *details;
  Json out = Json::object();
  out["success"] = false;
  out["error"] = inner;
  return out;
}

}  // namespace larkspan::plugin::common
