// Deep pages of the question list in creation order, without stepping over
// every row before them.
//
// The list in creation order runs along the creation-time index: newest first
// (or oldest first), rows of one time in the index's own order. The rows from
// the first row of a given time T onwards are exactly the rows at or past T
// (at or before it, newest first), in the same order. So once a page has shown
// where the rows of a time begin (position P), any later page at offset O is
// the same rows as "the rows at or past T, skipping O - P of them", and the
// index is entered at T instead of being walked from its start. A teacher
// paging on through a large bank steps over at most one page of rows.
//
// Where a run of one time begins is kept per bank state (the same key as the
// list's memoised total: file, connection, content stamp, order), so any change
// to the bank starts afresh. The shortcut is taken only while the bank's
// statements run along that index (the file has the index and SQLite plans to
// use it, checked once per state); otherwise, and for the first pages, the
// page is asked for as it always was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "larkspan/db/connection.h"

namespace larkspan::db::detail {

// The page of `limit` rows at `offset` of
//   <select_from> ORDER BY q.created_at DESC|ASC LIMIT ? OFFSET ?
// where `select_from` is "SELECT ... FROM questions q" with no condition, and
// `state_key` names the bank's state (changing with every change of the bank).
// The same rows in the same order as that statement gives.
std::vector<Row> creation_ordered_page(Connection& conn, const std::string& state_key, const std::string& select_from,
                                       bool descending, int64_t limit, int64_t offset);

}  // namespace larkspan::db::detail
