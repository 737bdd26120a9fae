#include "larkspan/db/import_commits.h"

namespace larkspan::db {

ImportCommits::ImportCommits(Connection& conn, size_t questions_per_commit, std::chrono::milliseconds max_open)
    : conn_(conn), per_commit_(questions_per_commit == 0 ? 1 : questions_per_commit), max_open_(max_open) {}

ImportCommits::~ImportCommits() {
  try {
    commit();
  } catch (...) {
  }
}

void ImportCommits::note_if_ended() {
  if (open_ && !conn_.in_transaction()) {
    lost_ += stored_;
    open_ = false;
    in_run_ = stored_ = 0;
  }
}

void ImportCommits::next() {
  note_if_ended();
  if (open_ && (in_run_ >= per_commit_ || std::chrono::steady_clock::now() - opened_at_ >= max_open_)) commit();
  if (!open_) {
    conn_.begin_immediate();
    open_ = true;
    opened_at_ = std::chrono::steady_clock::now();
  }
  ++in_run_;
}

void ImportCommits::stored() {
  if (open_) ++stored_;
}

void ImportCommits::commit() {
  note_if_ended();
  if (!open_) return;
  try {
    conn_.commit();
  } catch (...) {
    // A commit that failed leaves nothing of its run.
    try {
      conn_.rollback();
    } catch (...) {
    }
    lost_ += stored_;
    open_ = false;
    in_run_ = stored_ = 0;
    throw;
  }
  committed_ += stored_;
  open_ = false;
  in_run_ = stored_ = 0;
}

size_t ImportCommits::take_lost() {
  note_if_ended();
  size_t n = lost_;
  lost_ = 0;
  return n;
}

}  // namespace larkspan::db
