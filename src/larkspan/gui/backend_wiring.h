// Where the desktop program gets its back end and its update check.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "larkspan/gui/backend_seam.h"

namespace larkspan::gui {

// The back end for the server executable `server_exe` on `port`; the
// plug-in worker's port is LARKSPAN_PLUGIN_WORKER_PORT when that is set (for
// tests), else its fixed port.
std::unique_ptr<Backend> make_backend(const std::string& server_exe, int port);
// The update check against `update_url`.
std::unique_ptr<UpdateSource> make_update_source(const std::string& version, const std::string& update_url);
// The server executable beside the program, none when missing.
std::optional<std::string> find_server_exe();
// LARKSPAN_UPDATE_URL when set (also when empty), else the default address.
std::string update_url_setting();

}  // namespace larkspan::gui
