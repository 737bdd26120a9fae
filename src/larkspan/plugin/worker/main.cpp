// larkspan-plugin-worker: serves plug-in routes and runs plug-in tasks.
#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"Larkspan 插件进程"};
  int port = 19275;
  std::string data_dir;
  bool no_poll = false, verbose = false;
  app.add_option("--port", port);
  app.add_option("--data-dir", data_dir);
  app.add_flag("--no-poll", no_poll);
  app.add_flag("-v,--verbose", verbose);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
