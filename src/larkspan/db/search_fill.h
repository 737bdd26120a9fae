// The background work on banks' search tables (search_index.h): one thread
// per process brings the search table of each bank handed to it up to date,
// in short transactions, so that neither an open nor a search waits for it.
//
// A bank is handed over (schedule_search_fill) when an open finds its search
// table still to be filled, or a search or an open finds many questions noted
// as written since they were indexed (a large write by another program). The
// thread then works on that bank until nothing is left:
//  - each step opens the existing file afresh through SQLite (it never creates
//    a file, and a bank deleted or replaced meanwhile is simply what the next
//    step finds), runs one transaction of search_index_step, copies what it
//    wrote from the write-ahead log into the file (a passive checkpoint, so
//    that no foreground writer's commit pays for it) and closes again;
//  - between two steps of any process the write lock is left free for at
//    least `pause`, longer than the longest wait of SQLite's busy handler, so
//    writers waiting for the lock always get it between two steps;
//  - a bank whose step fails (a full disk, a damaged file) is logged and left
//    for a minute; a read-only bank is left alone.
// The thread is started at the first hand-over and stopped at process exit:
// a step under way is rolled back (everything committed before it stays, and
// the next open goes on from there), and exit waits for nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace larkspan::db::detail {

struct SearchFillTiming {
  int64_t rows = 2000;                          // at most per transaction
  std::chrono::milliseconds budget{100};        // work per transaction, about
  std::chrono::milliseconds pause{120};         // the lock left free after each
};

// Hands the bank at `db_path` to the background thread (once: a bank already
// waiting or being worked on is looked at again when its turn ends).
void schedule_search_fill(const std::filesystem::path& db_path);

// The timing of the steps; changed by tests and benchmarks (a step under way
// keeps the timing it began with; a pause under way is measured anew).
SearchFillTiming search_fill_timing();
void set_search_fill_timing(const SearchFillTiming& timing);

// Waits until the background thread has nothing left to do, at most `limit`;
// whether it got there. For tests and benchmarks.
bool wait_search_fill_idle(std::chrono::milliseconds limit);

// Stops the background thread (the step under way is rolled back) and waits
// for it to end; later hand-overs are ignored. Runs by itself at exit.
void stop_search_fill();

}  // namespace larkspan::db::detail
