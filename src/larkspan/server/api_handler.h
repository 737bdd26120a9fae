// The API server's request handling: one connection, one request, answered
// by the first row of the route table that takes it.
#pragma once

#include "larkspan/http/http_server.h"
#include "larkspan/http/request.h"
#include "larkspan/http/response_writer.h"

namespace larkspan::server {

// Answers one request whose head the HTTP layer has read: 501 for a method
// without an entry, 400 for more than one Host, 403 for a Host that is not
// this server or an Origin that is not one of our pages (origin_trusted),
// 413 for a declared body past the limit, whatever the method and body; then
// OPTIONS without dispatch, else dispatches. Returns false: the connection
// carries one request (HTTP/1.0).
bool handle_request(Request& request);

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
