// The forwarder's key: what tells the plug-in worker that a request comes
// from its own data folder's server, and not from a web page that made the
// browser send an <img> or <script> request to the worker's port (such a
// request carries neither an Origin nor a foreign Host).
//
// Whoever starts a plug-in worker (the server, or the desktop window when
// the server cannot) draws a fresh key and hands it over in the child's
// environment (kPluginWorkerKeyEnv), never on the command line and never in
// a file. The worker takes it at start and keeps it from its own children.
// The server's forwarder reads the key from the environment the worker was
// started with (read_plugin_worker_key), which only the worker's own user
// can read, so a worker it adopted is reached the same way as one it
// started. Each forwarded request carries it in kForwarderKeyHeader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace larkspan::launcher {

inline constexpr const char* kPluginWorkerKeyEnv = "LARKSPAN_PLUGIN_WORKER_KEY";
inline constexpr const char* kForwarderKeyHeader = "X-Larkspan-Forwarder-Key";

// A fresh key: 32 random bytes as hex.
std::string new_plugin_worker_key();

// The key plug-in worker `pid` (a process of the current user running
// larkspan-plugin-worker) was started with, or none.
std::optional<std::string> read_plugin_worker_key(std::int64_t pid);

}  // namespace larkspan::launcher
