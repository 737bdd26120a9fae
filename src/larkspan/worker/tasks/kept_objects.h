// Large objects a task is done with that a one-task worker process need not
// free: the process ends as soon as the task's result is stored, and freeing
// a document tree of millions of nodes piece by piece only delays that end.
//
// keep_until_process_end(obj) keeps obj alive (never freed) while keeping is
// switched on by the worker's one-task modes; otherwise (polling, tasks run
// inside another program) obj is freed at once, as if it had just gone out
// of scope. Safe to call from any thread. The switch also covers the exam
// paper writer's finished element trees (word_gen::set_finished_tree_keeper).
#pragma once

#include <memory>

namespace larkspan::worker::tasks {

// Switched on by a process that ends right after its one task.
void keep_objects_until_process_end(bool on);
void keep_until_process_end(std::shared_ptr<void> obj);

}  // namespace larkspan::worker::tasks
