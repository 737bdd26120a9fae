#include "larkspan/worker/tasks/kept_objects.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "larkspan/word_gen/builder.h"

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

void keep_objects_until_process_end(bool on) {
  g_keep = on;
  // The exam paper writer's finished element trees too.
  word_gen::set_finished_tree_keeper(on ? std::function<void(std::shared_ptr<void>)>(keep_until_process_end)
                                        : std::function<void(std::shared_ptr<void>)>());
}

void keep_until_process_end(std::shared_ptr<void> obj) {
  if (!obj || !g_keep) return;  // freed here, when the last owner goes
  Kept& k = kept();
  std::lock_guard<std::mutex> lock(k.mu);
  k.objects.push_back(std::move(obj));
}

}  // namespace larkspan::worker::tasks
