#include "larkspan/worker/tasks/kept_objects.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace larkspan::worker::tasks {

namespace {

std::atomic<bool> g_keep{false};

struct Kept {
  std::mutex mu;
  std::vector<std::shared_ptr<void>> objects;
};

// Never destroyed: what it holds goes with the process.
Kept& kept() {
  static Kept* k = new Kept();
  return *k;
}

}  // namespace

void keep_objects_until_process_end(bool on) { g_keep = on; }

void keep_until_process_end(std::shared_ptr<void> obj) {
  if (!obj || !g_keep) return;  // freed here, when the last owner goes
  Kept& k = kept();
  std::lock_guard<std::mutex> lock(k.mu);
  k.objects.push_back(std::move(obj));
}

}  // namespace larkspan::worker::tasks
