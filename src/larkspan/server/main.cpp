// larkspan-server: the local HTTP API.
#include "larkspan/server/server_main.h"
#include "larkspan/platform/private_files.h"

int main(int argc, char** argv) {
  // Banks, baskets and logs are this user's alone.
  larkspan::platform::keep_new_files_private();
  return larkspan::server::main(argc, argv);
}
