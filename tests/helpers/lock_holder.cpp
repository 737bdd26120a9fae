// Test helper: takes the exam generation lock at the given path, prints
// "locked", then holds it for the given number of seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "larkspan/worker/exam_lock.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  larkspan::worker::ExamGenerationLock lock(10.0, {}, argv[1]);
  std::printf("locked\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
  return 0;
}
