// How a search keyword meets the stored question columns: the one rule that
// every keyword filter of the bank store uses.
//
// A keyword matches the text a reader sees, not the markup around it:
//  - content_opc, answer_opc, analysis_opc, content_html (Markup): the text
//    between the tags, character references decoded. Tag names, attributes,
//    comments and processing instructions are not text; field codes
//    (instrText), deleted text (delText), style and script bodies are not
//    shown and not searched. Paragraph, cell, line-break and tab elements
//    separate text, so a keyword never runs from one paragraph into the next,
//    while a word split over two runs of one paragraph is found. A "<" that
//    opens no tag (not followed by a letter, "/", "!" or "?") is text.
//  - answer, analysis (Plain): the stored text as it is.
//  - custom_tags (Tags): the names and values of the stored JSON, escapes
//    decoded; the JSON punctuation separates them.
// The keyword is a literal: "%", "_" and "\" match themselves. ASCII letters
// match regardless of case; every other character must be equal.
//
// The rule runs inside SQLite as the function
//   visible_text_has(kind, text, keyword)  -- 1 or 0; NULL text gives 0
// (kind: 0 Markup, 1 Plain, 2 Tags), registered on every connection that
// db::Connection opens. It exists only on our connections, so nothing of it
// is stored in a bank file: no view, trigger or index may use it.
#pragma once

#include <string>
#include <string_view>

#include "larkspan/db/connection.h"

struct sqlite3;

namespace larkspan::db {

enum class TextKind { Markup = 0, Plain = 1, Tags = 2 };

// The text a reader sees in a stored value of the given kind (letter case
// kept; separators between paragraphs and tag values are "\n"). Never fails.
std::string visible_text(std::string_view stored, TextKind kind);

// True when the visible text of `stored` holds `keyword` under the rule above.
// An empty keyword is held by every value.
bool visible_text_has(std::string_view stored, TextKind kind, std::string_view keyword);

// A WHERE condition (in parentheses) that keeps the questions whose seven
// searchable columns (of the table named by `alias`) hold `keyword`, with its
// parameters in order. Only for a non-empty keyword.
struct KeywordCondition {
  std::string sql;
  Params params;
  // The same condition (same parameters) for a page of many matches, where
  // walking the page's order finds the first rows sooner than sorting every
  // match; empty when there is no such form.
  std::string walk_sql;
  // The same condition (same parameters) asked row by row, for a walk that
  // meets at most `probe_rows_at_most` rows before its page is full; empty
  // when there is none.
  std::string probe_sql;
  int64_t probe_rows_at_most = 0;
  // A statement counting the questions that hold the keyword, and one
  // listing their rowids, for a list with no other filter (same parameters);
  // empty when there are none.
  std::string count_sql;
  std::string matches_sql;
};
KeywordCondition keyword_condition(const std::string& keyword, std::string_view alias = "q");

// Registers visible_text_has on `db`. Called by every open of Connection.
void register_keyword_function(sqlite3* db);

}  // namespace larkspan::db
