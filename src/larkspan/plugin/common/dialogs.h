// Standard answer shapes for plug-in routes.
//   success: {"success": true, "data": ..., "message": "ok", <extra entries>}
//   error:   {"success": false, "error": {"code": ..., "message": ..., ["details": ...]}}
// (The error shape nests code and message, unlike the system's own envelope.)
#pragma once

#include <optional>
#include <string>

#include "larkspan/common/json.h"

namespace larkspan::plugin::common {

Json make_success_response(const Json& data = nullptr, const std::string& message = "ok",
                           const Json& extra = nullptr);
// `details` is added only when given (false, 0, "" and [] count as given).
Json make_error_response(const std::string& message, const std::string& code = "UNKNOWN_ERROR",
                         const std::optional<Json>& details = std::nullopt);

}  // namespace larkspan::plugin::common
