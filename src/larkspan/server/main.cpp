// larkspan-server: the local HTTP API.
#include "larkspan/server/server_main.h"

int main(int argc, char** argv) { return larkspan::server::main(argc, argv); }
