// Plug-in pages run in a sandbox of their own (an opaque origin: see
// routes::plugin_page_policy), so they cannot reach the storage of the
// teacher's pages, which share the server's origin: no localStorage, no
// IndexedDB, no cookies. Their requests then come as any site's sandboxed
// page's would: "Origin: null" (or no Origin for an <img> or <script>) and
// "Sec-Fetch-Site: cross-site". What tells a plug-in's own page apart is a
// token the server writes into every page of the plug-in it serves, bound to
// that plug-in and to this run of the server; the page sends it in
// X-Larkspan-Page-Token (the front-end script plugin-page-token.js beside
// the add-in pages does), and what it opens is decided with the rest of a
// request's admission (request_admission.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::server {

inline constexpr const char* kPageTokenHeader = "X-Larkspan-Page-Token";
// The token script's file in the add-in folder (routes::get_addin_dir).
inline constexpr const char* kPageTokenScriptFile = "plugin-page-token.js";

// The page token of plug-in `plugin` for this run of the server.
std::string plugin_page_token(std::string_view plugin);
// The plug-in a token is of; no value for a token this run did not give.
std::optional<std::string> plugin_of_page_token(std::string_view token);

// The page with the token script (`script`, the text of
// kPageTokenScriptFile) first in its head, carrying `token`, so that it runs
// before any script of the page.
std::string with_page_token(std::string_view html, std::string_view script, std::string_view token);

}  // namespace larkspan::server
