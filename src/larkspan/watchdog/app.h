// larkspan-watchdog from process start to the supervision loop: options, data
// directory, log, single-instance guard, server lookup, banner, the one-shot
// check, the status endpoint and the exit statuses (0 normally and after
// --once or an interrupt; 1 when another watchdog of this user runs, the
// server is not found, the loop failed or an error escaped; 2 for a command
// line that does not parse).
#pragma once

#include <optional>
#include <string>

namespace larkspan::watchdog {

// The data directory: the same rule the server applies (LARKSPAN_DATA_DIR
// first), so a server the watchdog starts and one the desktop program starts
// work on the same banks.
std::string resolve_data_dir();

// The server executable beside the watchdog, if there is one.
std::optional<std::string> find_server_exe();

class Clock;
class Probes;
struct LoopConfig;
struct Timings;

// Runs the supervision loop until an error leaves it; then logs
// "看门狗异常退出:" with the error and answers 1.
int supervise(const LoopConfig& config, const Timings& timings, Probes& probes, Clock& clock);

// The whole program; answers the exit status.
int watchdog_main(int argc, char** argv);

}  // namespace larkspan::watchdog
