// Plug-in pages run in a sandbox of their own (an opaque origin: see
// routes::plugin_page_policy), so they cannot reach the storage of the
// teacher's pages, which share the server's origin: no localStorage, no
// IndexedDB, no cookies. Their requests then come as any site's sandboxed
// page's would: "Origin: null" (or no Origin for an <img> or <script>) and
// "Sec-Fetch-Site: cross-site". What tells a plug-in's own page apart is a
// token the server writes into every page of the plug-in it serves, bound to
// that plug-in and to this run of the server; the page sends it in
// X-Larkspan-Page-Token, and it opens that plug-in's own files and routes only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "larkspan/http/request.h"

namespace larkspan::server {

inline constexpr const char* kPageTokenHeader = "X-Larkspan-Page-Token";

// The page token of plug-in `plugin` for this run of the server.
std::string plugin_page_token(std::string_view plugin);
// The plug-in a token is of; no value for a token this run did not give.
std::optional<std::string> plugin_of_page_token(std::string_view token);

// The page with a script first in its head that sends `token` with every
// request its page makes to the server it came from (fetch and
// XMLHttpRequest).
std::string with_page_token(std::string_view html, std::string_view token);

// True for a request of a sandboxed plug-in page that the origin checks alone
// would refuse: a preflight to a plug-in's files or routes (no route runs on
// it), a request carrying a plug-in's token to that plug-in's own files and
// routes, and the page's own loads of plug-in files (scripts, styles,
// pictures, fonts, the page itself) that no script can read.
bool plugin_page_request_admitted(const Request& req);

}  // namespace larkspan::server
