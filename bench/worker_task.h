// Runs the larkspan-worker program on one queued task, as the server's
// launcher does, with a data folder of the benchmark's own.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "larkspan/common/json.h"
#include "larkspan/db/task_files.h"
#include "larkspan/db/tasks.h"

namespace larkspan::bench {

// Queues a task of `type` in `data_dir`'s task queue and runs the worker on
// it (`worker`: another build of the program, else this build's); false
// unless the row ends done. `process_seconds`, when given, gets the time of
// the worker process alone (queueing the row, the checkpoint after it and
// reading the row back are not counted).
inline bool run_worker_task(const std::filesystem::path& data_dir, const std::string& type, const Json& params,
                            double* process_seconds = nullptr, const std::string& worker = "") {
  const std::filesystem::path config = data_dir / "data" / "user_config.db";
  Json task = db::add_task(type, params, config);
  const std::string id = task["id"].get<std::string>();
  const std::string program = worker.empty() ? std::string(LARKSPAN_BIN_DIR) + "/larkspan-worker" : worker;
  std::string cmd = "exec '" + program + "' --data-dir '" + data_dir.string() + "' --task-id " + id + " >/dev/null 2>&1";
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  if (process_seconds) *process_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The worker leaves its result in the task queue's log; the server's
  // launcher checkpoints it once the worker has ended, and so does this.
  db::checkpoint_task_queue(config);
  if (rc != 0) return false;
  auto row = db::get_task(id, config);
  if (!row || (*row)["status"] != "done") return false;
  // A preview's data left in its result file by the worker (no route took
  // it) is removed.
  if (auto file = json_member_text((*row)["result"].get<std::string>(), "data_file"))
    db::remove_task_output(loads(std::string(*file)).get<std::string>());
  return true;
}

}  // namespace larkspan::bench
