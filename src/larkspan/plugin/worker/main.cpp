// larkspan-plugin-worker: serves plug-in routes and runs plug-in tasks.
#include "larkspan/plugin/worker/worker_main.h"
#include "larkspan/platform/private_files.h"

int main(int argc, char** argv) {
  // Banks, baskets and logs are this user's alone.
  larkspan::platform::keep_new_files_private();
  return larkspan::plugin_worker::plugin_worker_main(argc, argv);
}
