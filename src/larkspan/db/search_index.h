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
// Three plain-SQL triggers on questions (insert; update of the id, the rowid
// or a searched column; delete) note the ids written into
// question_search_dirty, whatever program writes the bank: an older Larkspan
// or the sqlite3 shell too. They call no function of ours, so any SQLite
// opens the file.
//
// A search never trusts what the index holds for a noted id: those questions
// are read with the exact rule, the others answered from the index, so the
// answers are the scan's at every moment. A search first brings the index up
// to date when it can do so without waiting (refresh_search_index).
//
// Entries sit at their questions' rowids, so a search yields rowids the list
// walks or looks up without a text key. VACUUM keeps rowids; a program that
// copies the questions without them (a dump read back) packs them down,
// which shows at the entry of the highest rowid: such a table is not used and
// is rebuilt at the next open. A text that is not valid UTF-8 (or holds a
// NUL) is marked untrusted and never answered through the trigram index,
// only by a literal comparison with the stored text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "larkspan/db/connection.h"
#include "larkspan/db/keyword_match.h"

namespace larkspan::db {

// Whether the bank on `conn` carries the search table.
bool has_search_index(Connection& conn);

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
// at their questions' rowids: the caller then scans.
std::optional<KeywordCondition> indexed_keyword_condition(Connection& conn, const std::string& keyword,
                                                          std::string_view alias = "q");

// The condition for a keyword search: the indexed one where it applies,
// else the scan. Brings the index up to date first when it can.
KeywordCondition search_condition(Connection& conn, const std::string& keyword, std::string_view alias = "q");

// The text the search table holds for one question's seven columns.
std::string search_text(const Row& columns);

namespace detail {
// Adds the search table, its triggers and the text of every question to a
// bank that lacks them, in one transaction: a failure (no FTS5 in this
// SQLite, a full disk, a lock held too long) is logged, leaves the bank as it
// was and is tried again at the next open. Skipped when a transaction is open
// and on a bank of a newer program (its bank_version above ours).
void migrate_search_index(Connection& conn);
}  // namespace detail

}  // namespace larkspan::db
