// larkspan-watchdog: keeps the server running while a client needs it.
#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"Larkspan 守护进程"};
  int port = 9274, status_port = 9275;
  std::string data_dir;
  bool debug = false, once = false, no_status_server = false, portable = false;
  app.add_option("--port", port);
  app.add_option("--data-dir", data_dir);
  app.add_option("--status-port", status_port);
  app.add_flag("--debug", debug);
  app.add_flag("--once", once);
  app.add_flag("--no-status-server", no_status_server);
  app.add_flag("--portable", portable);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
