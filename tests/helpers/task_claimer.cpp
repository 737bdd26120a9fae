// Child program for the two-process claim test: waits until the start file
// exists, then claims tasks from the queue of the given configuration file
// until none is left, writing each claimed id on its own line.
//
// usage: task_claimer <user_config.db> <output file> <start file>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "larkspan/db/tasks.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: task_claimer <user_config.db> <output file> <start file>\n";
    return 2;
  }
  const std::filesystem::path cfg = argv[1];
  std::ofstream out(argv[2]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(argv[3])) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  try {
    while (auto task = larkspan::db::claim_pending_task(cfg)) {
      if ((*task)["status"] != "running") return 4;
      out << (*task)["id"].get<std::string>() << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "claim failed: " << e.what() << "\n";
    return 1;
  }
  out.flush();
  return out ? 0 : 5;
}
