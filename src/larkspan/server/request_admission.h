// Whether the server takes a request at all, decided in one step before any
// route runs: by its Host, its Origin, what the browser says of its source
// (Sec-Fetch-Site, Sec-Fetch-Mode, Sec-Fetch-Dest, Referer) and, for a
// sandboxed plug-in page, its page token (plugin_page_access.h).
//
// Admitted, when the browser's word on its source allows it (below), are
// our own pages (an Origin that origin_trusted admits: the server's own, the
// desktop window's page server) and clients that are no web page (no
// Origin). The browser's word (Sec-Fetch-Site) allows a client that sends
// none (curl, the office suite's add-in host, the window's bridge), an
// address the user typed (none), a page of this origin (same-origin) and of
// this site (same-site) a navigation or a request whose Origin, or for one
// without (an <img> of the window's page) whose Referer, is one of ours.
// Admitted whatever the browser says of it is a plug-in page's request
// (Origin "null", or none for its own loads): its token opens what its
// plug-in's rows answer under /__plugin__/ (the row the plug-in worker would
// choose, plugin/route_choice.h, over the server's registry, which holds the
// same plug-ins), every path there under its plug-in's own installed name,
// and its plug-in's own files and root aliases; without a token, a preflight
// to a plug-in path and the page's own loads of any plug-in's files
// (scripts, styles, pictures, fonts, media, a page it navigates to), which
// no script can read.
// Everything else is refused: more than one Host (400), a Host that is not
// this server (127.0.0.1 or localhost with its port), an Origin of another
// page and a browser's request on behalf of a page of another site (403).
// The route, its values and the plug-in rows are judged exactly as the
// dispatcher and the forwarder will take them (a query parameter that
// overrides a path group included).
#pragma once

#include <string>

#include "larkspan/http/request.h"

namespace larkspan::server {

struct Admission {
  bool admitted = false;
  // The request's Origin is one of our pages: the answer echoes it.
  bool trusted_origin = false;
  // A refusal's answer: status, error code and message (the envelope).
  int status = 0;
  std::string code;
  std::string message;
  // Why, in a few words (Chinese, for the log): which rule admitted or
  // refused it.
  std::string reason;
};

// The verdict on a request whose head has arrived; reads nothing of its body.
Admission admit_request(const Request& request);

}  // namespace larkspan::server
