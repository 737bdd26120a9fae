// larkspan-plugin-worker: serves plug-in routes and runs plug-in tasks.
#include "larkspan/plugin/worker/worker_main.h"

int main(int argc, char** argv) { return larkspan::plugin_worker::plugin_worker_main(argc, argv); }
