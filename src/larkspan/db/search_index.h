// The search table of a bank: a derived copy of the visible text of every
// question (the seven columns of keyword_match.h, ASCII letters lower-cased,
// one line per column), kept so that a keyword search reads an index instead
// of every question's markup.
//
// Tables (made by migrate_search_index, all derived and rebuilt from the
// questions at will):
//   question_search        FTS5, trigram tokenizer, case kept; its rowid is
//                          the question's rowid; the text it indexes is kept
//                          in question_search_keys (external content)
//   question_search_keys   n (that rowid) INTEGER PRIMARY KEY, question_id,
//                          untrusted, body (the text)
//   question_search_dirty  ids of questions written since they were indexed
//   question_search_state  key/value: "filled_through" (while the first fill
//                          runs: the questions up to this rowid are indexed),
//                          "worked_at" (when the background work last
//                          committed, in milliseconds of the system clock)
//                          and "text_version" (the rule the text was made by;
//                          a table of an earlier rule is emptied and filled
//                          afresh, at the open of a small bank, else by the
//                          background work, the scan answering meanwhile)
// Three plain-SQL triggers on questions (insert; update of the id, the rowid
// or a searched column; delete) note the ids written into
// question_search_dirty, whatever program writes the bank: an older Larkspan
// or the sqlite3 shell too. They call no function of ours, so any SQLite
// opens the file.
//
// A search never trusts what the index holds for a noted id: those questions
// are read with the exact rule, the others answered from the index, so the
// answers are the scan's at every moment. Until the first fill is done the
// scan answers alone, as it does while more than a twentieth of the bank is
// noted. A search brings the index up to date itself when few questions are
// noted and it can do so without waiting (refresh_search_index); more are
// left to the background work of search_fill.h, as is the first fill of a
// bank of more questions than one of its steps takes. When most of a bank
// was written, the background empties the table and fills it afresh.
//
// Entries sit at their questions' rowids, so a search yields rowids the list
// walks or looks up without a text key. VACUUM keeps rowids; a program that
// copies the questions without them (a dump read back) packs them down,
// which shows at the entry of the highest rowid: such a table is not used and
// is rebuilt at the next open. A text that is not valid UTF-8 (or holds a
// NUL) is marked untrusted and never answered through the trigram index,
// only by a literal comparison with the stored text.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "larkspan/db/connection.h"
#include "larkspan/db/keyword_match.h"
#include "larkspan/db/search_fill.h"

namespace larkspan::db {

// Whether the bank on `conn` carries the search table.
bool has_search_index(Connection& conn);

// Whether its first fill is still under way, or its text was made by an
// earlier rule and is to be made afresh (the scan answers meanwhile).
bool search_index_filling(Connection& conn);

// Indexes the questions noted as written, in one transaction of its own,
// without waiting for a lock another connection holds: returns false (and
// leaves everything as it was) when the bank has no search table, a
// transaction is open on `conn`, the connection is read-only or the bank is
// busy. At most `limit` questions are indexed per call; the rest stay noted.
bool refresh_search_index(Connection& conn, int64_t limit = 5000);

// The keyword condition answered through the search table (the same rows as
// keyword_condition), or nothing when the bank has no search table or the
// keyword is one the index cannot answer exactly (it holds a line break, a
// NUL, U+FFFD..U+FFFF or is not valid UTF-8), or the entries no longer sit
// at their questions' rowids, or the first fill is not done: the caller then
// scans.
std::optional<KeywordCondition> indexed_keyword_condition(Connection& conn, const std::string& keyword,
                                                          std::string_view alias = "q");

// The condition for a keyword search: the indexed one where it applies,
// else the scan. Brings the index up to date first when few questions are
// noted (and it can without waiting); hands the bank to the background work
// when more are.
KeywordCondition search_condition(Connection& conn, const std::string& keyword, std::string_view alias = "q");

// The text the search table holds for one question's seven columns.
std::string search_text(const Row& columns);

namespace detail {
// Adds the search table and its triggers to a bank that lacks them (or whose
// entries no longer sit at their questions), in one short transaction taken
// without waiting for another connection's lock: a bank of at most one
// step's questions is filled in it too, a larger one is filled by the
// background work, handed `db_path`. A failure (no FTS5 in this SQLite, a
// full disk) is logged and leaves the bank as it was; it is tried again at
// the next open, as it is when the bank was busy. Skipped when a transaction
// is open and on a bank of a newer program (its bank_version above ours).
// A bank that carries the table is handed to the background work when its
// first fill is not done or many questions are noted.
void migrate_search_index(Connection& conn, const std::filesystem::path& db_path);

// Whether the bank on `conn` has work for the background: its first fill not
// done, or more questions noted than a search indexes itself.
bool search_index_behind(Connection& conn);

// One step of the background work, in one transaction taken without waiting:
// the next questions of the first fill by rowid, else the next noted ones,
// at most `timing.rows` of them and no longer than about `timing.budget`
// (one question at least); when more than two fifths of the bank are noted,
// the step empties the table and the fill begins again. It begins only once `timing.pause` has passed
// since the last step of any connection (the "worked_at" of the bank), so
// that other writers always find the lock free between two steps. Questions
// the fill meets already indexed where they sit are left as they are. A set
// `stop` rolls the step back. Throws what SQLite throws, but a busy bank
// answers `later`.
struct SearchStep {
  enum class State { idle, more, later };
  State state = State::idle;        // idle: nothing left (or no table, read-only)
  int64_t indexed = 0;              // questions the step indexed or dropped
  bool filled = false;              // the step finished the first fill
  std::chrono::milliseconds wait{0};  // later: how long before the next try
};
SearchStep search_index_step(Connection& conn, const SearchFillTiming& timing, const std::atomic<bool>& stop);
}  // namespace detail

}  // namespace larkspan::db
