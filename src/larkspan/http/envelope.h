// The response envelope, the error-code table and the CORS header values
// (which origins are admitted: trusted_origins.h).
//
// Every JSON answer of the server is an envelope: {success, data, message} on
// success, {success, error, message} on failure, keys in that order. Codes map
// to HTTP statuses through a fixed table (unknown codes: 500); a sender may
// name its own status. These functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/http/body_buffer.h"

namespace larkspan::server {

inline constexpr const char* kDefaultSuccessMessage = "操作成功";
inline constexpr const char* kCorsAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";
inline constexpr const char* kCorsAllowHeaders = "Content-Type, Authorization, X-Larkspan-Page-Token";
inline constexpr const char* kCorsMaxAge = "86400";
inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// {success: true, data, message}.
Json success(Json data = nullptr, std::string_view message = kDefaultSuccessMessage);
// {success: false, error: code, message}.
Json error(std::string_view code, std::string_view message);
// The default status of an error code; 500 when the table does not name it.
int status_for_error(std::string_view error_code);
// The text form of a byte string inside an answer: UTF-8 with every invalid
// sequence replaced by U+FFFD.
std::string json_default(std::string_view bytes);

// The standard reason phrase of an HTTP status ("OK", "Not Found", ...).
std::string reason_phrase(int status);

// Decodes a JSON request body and parses it. UTF-8 (a leading BOM skipped),
// UTF-16 and UTF-32 are recognised from the first bytes as RFC 4627 section 3
// describes. Bytes that do not decode throw ValueError with the decoder's
// message; text that is not JSON logs the warning "Invalid JSON body: ..." on
// larkspan.server and throws ValueError("请求体必须是有效的 JSON"); text nested
// deeper than kMaxJsonDepth throws ValueError("请求体的 JSON 嵌套层数超过 512 层")
// before any parsing.
Json parse_json_body(std::string_view bytes);
// The same over a body kept in pieces, which are freed as they are parsed
// (the buffer is left empty): a UTF-8 body is held once, as its value, not
// twice. A body in UTF-16 or UTF-32 is joined and decoded first.
Json parse_json_body(BodyBuffer&& body);

}  // namespace larkspan::server
