// The writes of a long import (many questions, each with writes of its own)
// joined into a few transactions: a run of questions is committed together
// instead of one commit, and one wait for the disk, per question.
//
// Before each question the caller calls next(), then makes its store calls:
// add_question and add_question_media_batch join the open run as savepoints,
// so a failing question undoes only its own writes. next() commits the open
// run once it holds `questions_per_commit` questions or has been open for
// `max_open` (so other writers of the bank never wait long), and opens a new
// one, after leaving the lock to other writers for a moment. commit() ends
// the last run. The destructor commits a run still open
// (what was written stays, as with one commit per question); a failure there
// is swallowed.
//
// A failure can end the whole open run: SQLite rolls a transaction back on
// some errors (disk full, I/O error), and a failed commit loses its run. The
// caller reports each question it stored with stored(); take_lost() answers
// how many of those a failure took back (and forgets them), so that they are
// not reported as imported. next() and commit() throw what a failed commit or
// begin throws.
//
// An import that runs as a task names it (count_for_task): each run's
// transaction then also writes how many questions the task has stored in
// the bank so far (table import_task_counts of the bank), so the count that
// questions_stored_by_task reads is always what the bank holds of the
// task's questions, wherever the task was stopped (a kill included).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "larkspan/db/connection.h"

namespace larkspan::db {

class ImportCommits {
 public:
  explicit ImportCommits(Connection& conn, size_t questions_per_commit = 500,
                         std::chrono::milliseconds max_open = std::chrono::milliseconds(1000));
  ImportCommits(const ImportCommits&) = delete;
  ImportCommits& operator=(const ImportCommits&) = delete;
  ~ImportCommits();

  // Counts the questions stored for the task `task_id` in the bank, with
  // every commit. Call before the first next().
  void count_for_task(std::string task_id);
  // Before a question: commits a full or old run, then makes sure a run is
  // open.
  void next();
  // A question of the open run was written.
  void stored();
  // Commits the open run, if any.
  void commit();
  // The stored questions that a failure took back since the last call.
  size_t take_lost();
  // The stored questions whose runs were committed.
  size_t committed() const { return committed_; }

 private:
  void note_if_ended();

  Connection& conn_;
  std::string task_id_;
  bool count_table_ready_ = false;
  size_t per_commit_;
  std::chrono::milliseconds max_open_;
  bool open_ = false;
  size_t in_run_ = 0;      // questions begun in the open run
  size_t stored_ = 0;      // questions stored in the open run
  size_t lost_ = 0;        // stored questions taken back, not yet asked for
  size_t committed_ = 0;   // stored questions of committed runs
  std::chrono::steady_clock::time_point opened_at_;
};

// How many questions the import task `task_id` had stored in the bank at
// `bank_path` by its last commit: 0 when it committed none there; no value
// when the bank cannot be read (missing, not a database). Opens the bank to
// read only: nothing is created or upgraded.
std::optional<std::int64_t> questions_stored_by_task(const std::filesystem::path& bank_path,
                                                     const std::string& task_id);

}  // namespace larkspan::db
