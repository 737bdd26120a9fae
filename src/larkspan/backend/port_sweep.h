// Freeing a port of the process that still listens on it.
//
// Only listeners that are the current user's processes running one of our
// own executables (by file name) are ended; any other listener is reported
// in the log and left alone. Clients connected to the port are never
// touched. Never throws.
//
// A process is ended only as the listener of a port we own (here) or as our
// own child (platform::Process). There is no kill by program name: the same
// user may run other servers and plug-in workers of ours, on other ports
// with other data folders, and those are not ours to end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace larkspan::backend {

// The data folder a listener must work on to be ended: what its health
// answer at `health_path` on the port names, else its command line's
// --data-dir. A listener of another data folder, or one that tells neither,
// is left alone.
struct OwnerCheck {
  std::string health_path;  // "/health" (server) or "/__health" (plug-in worker)
  std::string data_dir;
};

// The data folder that the current user's process `pid`, listening on
// `port`, works on (see OwnerCheck), or none.
std::optional<std::string> listener_data_dir(int port, std::int64_t pid, const std::string& health_path);

struct SweepResult {
  std::vector<std::int64_t> ended;     // our executables, killed
  std::vector<std::int64_t> left;      // other programs, not killed
};

// `found(pid)` is called before each listener is dealt with (the caller's
// own log line). `exe_names` are platform file names.
SweepResult sweep_port(int port, const std::vector<std::string>& exe_names,
                       const std::shared_ptr<spdlog::logger>& log,
                       const std::function<void(std::int64_t pid)>& found,
                       const std::optional<OwnerCheck>& owner = std::nullopt);

}  // namespace larkspan::backend
