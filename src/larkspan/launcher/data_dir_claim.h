// Which data folder a program of ours on a loopback port works on.
//
// A server or a plug-in worker belongs to the data folder it was started
// for: a program adopts, uses and ends only one that works on its own
// folder. Each says whose it is in its health answer ("data_dir": at the top
// of the plug-in worker's GET /__health, inside "data" of the server's GET
// /health). A process that does not answer is judged by the --data-dir of
// its command line, which every program of ours that starts a server or a
// plug-in worker passes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::launcher {

// The data folder a health answer names, or none (no JSON object, no
// "data_dir" text at the top or inside "data").
std::optional<std::string> health_data_dir(std::string_view body);
// The process id a health answer names ("pid" at the top), or none.
std::optional<std::int64_t> health_pid(std::string_view body);

// The value of "--data-dir" (or "--data-dir=...") in a command line, or none.
std::optional<std::string> argv_data_dir(const std::vector<std::string>& argv);

// True when `claimed` names the folder `ours` (resolved forms compared).
bool same_data_dir(const std::string& claimed, const std::filesystem::path& ours);

}  // namespace larkspan::launcher
