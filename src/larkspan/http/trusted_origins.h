// The pages whose scripts may use our servers' answers across origins.
//
// Only our own pages are trusted: the server's own origin
// (http://127.0.0.1:<port> and http://localhost:<port>) and the desktop
// window's page server, whose origin the window records in the data folder
// (the file "gui_page_origin", holding "http://127.0.0.1:<port>") for as
// long as it runs. Any other page, a local web server's included, is not.
// An origin counts only while what listens on its port is the current
// user's, so another user's program (on the IPv6 loopback, or on the port a
// window left behind) never stands in for one of ours. Origins are compared
// in the exact form browsers send (lower case, no path, the port in decimal
// without leading zeros); "null" and "file://" are never trusted.
//
// Thread-safe; nothing here throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::server {

inline constexpr const char* kWindowOriginFile = "gui_page_origin";

// True when `origin` is the own origin of a server on `own_port`, or the
// window's recorded origin in `data_dir` (none: the window is not trusted).
bool origin_trusted(std::string_view origin, int own_port, const std::optional<std::filesystem::path>& data_dir);

// The port of "http://127.0.0.1:<port>" or "http://localhost:<port>", or
// none for any other text.
std::optional<int> loopback_origin_port(std::string_view origin);

// The window's record: written (replaced in one step) once its page server
// is bound; throws OSError when it cannot be written.
void publish_window_origin(const std::filesystem::path& data_dir, const std::string& origin);
// Removes the record while it still holds `origin` (a later window's record
// stays). Never throws.
void withdraw_window_origin(const std::filesystem::path& data_dir, const std::string& origin);
// The recorded origin; none when there is no record, it is not a regular
// file of the current user's, or it does not hold an origin of the form
// above.
std::optional<std::string> recorded_window_origin(const std::filesystem::path& data_dir);

}  // namespace larkspan::server
