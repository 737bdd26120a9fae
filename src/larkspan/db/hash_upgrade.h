// The content-hash upgrade of a bank, run in the background.
//
// A bank written by an earlier program holds content hashes of an earlier
// normal form (content_hash.h): the first form (no position of text), or the
// second (positions, but neither raised runs, symbols nor one branch of
// alternative content). The upgrade gives every row whose hash is an
// earlier form of its stem (the create route, the older import), or of its
// stem, answer and analysis joined (the batch import), the current form of
// the same text; every other hash (the Word import's hash of the raw
// fragment, a caller's own) stays. A bank that still refuses a repeated hash
// keeps the old value of a row whose new one is taken (no row is lost).
//
// It never runs inside an open or a write: an open that finds it not done
// hands the bank to the background thread of search_fill.h, which works
// through the questions by rowid in short transactions taken without
// waiting, noting how far it got (table bank_upgrade_progress), so that a
// stopped process goes on from there. When the last question is done, the
// table bank_upgrades notes it (also under the name of the second form's
// upgrade, which an earlier program would otherwise run at its first write).
// Until then the duplicate tests (question_duplicates.h) look for the
// earlier forms of a question's hash too. A new bank is noted done when its
// schema is made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "larkspan/db/connection.h"
#include "larkspan/db/search_fill.h"

namespace larkspan::db::detail {

// The names of the upgrades in bank_upgrades: this one, and the earlier one
// it includes.
inline constexpr const char* kHashUpgrade = "content_hash_readable_text";
inline constexpr const char* kPositionsUpgrade = "content_hash_positions";

// SQL that notes both upgrades done, for a bank whose schema is being made.
extern const char* const kHashUpgradeDoneDdl;

// Whether the bank on `conn` holds questions whose hashes may still be of an
// earlier form (the upgrade not noted done). Reads only; false on a bank
// without questions table.
bool hash_upgrade_pending(Connection& conn);

// At an open: hands the bank to the background when the upgrade is pending
// and it holds questions. Never writes, never fails.
void schedule_hash_upgrade(Connection& conn, const std::filesystem::path& db_path);

// One step of the upgrade, as search_index_step is one of the search fill
// (same timing, same answers: idle when nothing is left, more, later when
// the bank was busy). Throws what SQLite throws but a busy bank.
struct HashUpgradeStep {
  enum class State { idle, more, later };
  State state = State::idle;
  int64_t renewed = 0;  // rows whose hash the step renewed
  bool finished = false;  // the step noted the upgrade done
};
HashUpgradeStep hash_upgrade_step(Connection& conn, const SearchFillTiming& timing, const std::atomic<bool>& stop);

}  // namespace larkspan::db::detail
