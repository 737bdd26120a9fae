// larkspan-server: the local HTTP API.
#include <CLI/CLI.hpp>
#include <iostream>

#include "larkspan/version.h"

int main(int argc, char** argv) {
  CLI::App app{"Larkspan 本地题库服务"};
  std::string host = "127.0.0.1";
  int port = 9274;
  std::string data_dir;
  bool verbose = false, with_plugin_worker = false, reload = false;
  app.add_option("--host", host);
  app.add_option("--port", port);
  app.add_option("--data-dir", data_dir);
  app.add_flag("-v,--verbose", verbose);
  app.add_flag("--with-plugin-worker", with_plugin_worker);
  app.add_flag("--reload", reload);
  CLI11_PARSE(app, argc, argv);
  std::cout << "larkspan-server " << larkspan::__version__ << "\n";
  return 0;
}
