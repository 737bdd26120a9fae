// The API server's request handling: one connection, one request, answered
// by the first row of the route table that takes it.
#pragma once

#include "larkspan/http/http_server.h"
#include "larkspan/http/request.h"
#include "larkspan/http/response_writer.h"

namespace larkspan::server {

// Serves one connection: reads the head, answers 501 for a method without an
// entry, 400 for more than one Host, 403 for a Host that is not this server
// or an Origin that is not one of our pages (origin_trusted), whatever the
// method and body;
// then OPTIONS without dispatch, else dispatches.
void handle_connection(HttpConnection& conn);

// Answers a connection of another user's process: 403 in the envelope
// (FORBIDDEN), one log line, nothing read and nothing else done.
void refuse_connection(HttpConnection& conn);

// Runs the row of the route table that takes the request (404 when none):
// checks the body's media type, runs the handler and turns what it throws
// into an error answer (a half-written answer is dropped first).
void dispatch(Request& request, ResponseWriter& response);

}  // namespace larkspan::server
