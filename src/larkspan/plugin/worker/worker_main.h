// The plug-in worker program: options, start-up order, serving and the end.
#pragma once

namespace larkspan::plugin_worker {

inline constexpr int kPluginWorkerDefaultPort = 19275;

// Runs the program; returns its exit status (2 for bad options, non-zero when
// the port cannot be bound). A SIGINT or SIGTERM ends it with status 0 after
// its task children are dealt with.
int plugin_worker_main(int argc, char** argv);

}  // namespace larkspan::plugin_worker
