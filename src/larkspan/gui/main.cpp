// larkspan-gui: the desktop window.
#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"Larkspan 桌面窗口"};
  int port = 9274;
  std::string data_dir;
  bool verbose = false;
  app.add_option("--port", port);
  app.add_option("--data-dir", data_dir);
  app.add_flag("-v,--verbose", verbose);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
