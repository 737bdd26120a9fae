// The API server's request handling: one connection, one request, answered
// by the first row of the route table that takes it.
#pragma once

#include "larkspan/http/http_server.h"
#include "larkspan/http/request.h"
#include "larkspan/http/response_writer.h"

namespace larkspan::server {

// Answers one request whose head the HTTP layer has read: 501 for a method
// without an entry, the refusal of admit_request (Host, Origin, the
// browser's word on the request's source, a plug-in page's token) before any
// route runs, 413 for a body past its route's limit, 400 for a body that
// ended before its declared end, came too slowly or broke its chunks
// (nothing runs for it), whatever the method; then OPTIONS without dispatch,
// else dispatches. Returns false: the connection carries one request
// (HTTP/1.0).
bool handle_request(Request& request);

// The most bytes the body of a request with this head may hold: its route's
// limit (route_body_limit) under the configured one; the server reads every
// body ahead of its handler up to it.
std::uint64_t request_body_limit(const RequestHead& head);

// Answers a head the HTTP layer refused: an over-long head and a bad
// Content-Length or Transfer-Encoding with 400 in the envelope, anything else
// with the layer's plain 400 "Bad request (...)".
void handle_bad_head(HttpConnection& conn, const HeadError& fault);

// Answers a connection of another user's process: 403 in the envelope
// (FORBIDDEN), one log line, nothing read and nothing else done.
void refuse_connection(HttpConnection& conn);

// Runs the row of the route table that takes the request (404 when none):
// checks the body's media type, runs the handler and turns what it throws
// into an error answer (a half-written answer is dropped first); a body that
// grows past the limit while it is read is answered 413.
void dispatch(Request& request, ResponseWriter& response);

}  // namespace larkspan::server
