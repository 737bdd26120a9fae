// larkspan-server: the local HTTP API.
#include "larkspan/server/server_main.h"
#include "larkspan/platform/open_files.h"
#include "larkspan/platform/private_files.h"

int main(int argc, char** argv) {
  // Banks, baskets and logs are this user's alone.
  larkspan::platform::keep_new_files_private();
  // Connections, banks and children all cost descriptors: take what the
  // system allows before anything is opened.
  larkspan::platform::raise_open_file_limit();
  return larkspan::server::main(argc, argv);
}
