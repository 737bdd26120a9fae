// larkspan-worker: runs one queued task per process.
#include <CLI/CLI.hpp>
#include <iostream>

#include "larkspan/version.h"

int main(int argc, char** argv) {
  CLI::App app{"Larkspan 任务进程"};
  std::string task_id, data_dir;
  std::vector<std::string> plugin_task;
  bool poll = false;
  double interval = 5.0;
  app.add_option("--task-id", task_id);
  app.add_option("--plugin-task", plugin_task)->expected(2);
  app.add_flag("--poll", poll);
  app.add_option("--interval", interval);
  app.add_option("--data-dir", data_dir);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
