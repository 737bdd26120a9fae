/*
 * Writes, reads and deletes the rows of question_media. Adding ends in the overload that takes a
 * path and an optional connection: the Bank overload passes its own connection there, and without
 * one a bank is opened for the call. Reads, for one question or many, go through media_rows, so
 * they treat a bank without the table alike. The reads for many questions share media_of, which
 * builds the nested map with or without the bytes.
 */
#include "larkspan/db/media.h"

#include <optional>

#include "larkspan/db/conn_cache.h"
#include "larkspan/db/sql_in_list.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

int64_t add_question_media_batch(const std::filesystem::path& db_path, const std::string& question_id,
                                 const std::vector<QuestionMediaItem>& media_items, Connection* conn) {
  if (media_items.empty()) return 0;
  // Declared outside the `if` because `conn` may point into this bank, which must live until the
  // return. It also comes before `write`, so the write scope ends while the connection still
  // exists.
  std::optional<Bank> own;
  if (!conn) conn = &own.emplace(Bank::uncached(db_path)).conn();
  WriteScope write(*conn);
  int64_t count = 0;
  for (const auto& item : media_items) {
    // REPLACE swaps the whole row, so file name and bytes change together. For items rId4, rId4
    // the second row takes the place of the first, yet the count is 2.
    conn->execute("INSERT OR REPLACE INTO question_media (question_id, rid, filename, data) VALUES (?, ?, ?, ?)",
                  {question_id, item.rid, item.filename, Blob{item.data}});
    ++count;
  }
  write.commit();
  return count;
}

namespace {

// The rows of a read of the images table. A bank read as it is (not
// upgraded) may come from a version that stored no images: it has none.
std::vector<Row> media_rows(Bank& bank, const std::string& sql, const Params& params) {
  try {
    return bank.conn().query(sql, params);
  } catch (const DatabaseError& e) {
    // SQLite has no error code of its own for a missing table, so the message text decides. Any
    // other error, or this one in a bank not opened for reading, goes on to the caller.
    if (bank.for_reading() && std::string_view(e.what()).find("no such table: question_media") != std::string_view::npos)
      return {};
    throw;
  }
}

}  // namespace

QuestionMedia get_question_media(Bank& bank, const std::string& question_id) {
  auto rows = media_rows(bank, "SELECT rid, filename, data FROM question_media WHERE question_id = ?", {question_id});
  QuestionMedia out;
  // The map sorts rids as text, so rId10 comes before rId2, whatever order the rows arrive in.
  for (const auto& r : rows) out[r["rid"].as_text()] = MediaFile{r["filename"].as_text(), r["data"].as_text()};
  return out;
}

QuestionMedia get_question_media(const std::filesystem::path& db_path, const std::string& question_id) {
  Bank bank = Bank::uncached(db_path);
  return get_question_media(bank, question_id);
}

namespace {

// question id -> rid -> image of the listed questions, in one query on the
// connection; the bytes only `with_data`.
std::map<std::string, QuestionMedia> media_of(Bank& bank, const std::vector<std::string>& question_ids,
                                              bool with_data) {
  // Entries are made only from rows found, so a question without images has no key in the result.
  std::map<std::string, QuestionMedia> out;
  if (question_ids.empty()) return out;
  std::string sql = with_data ? "SELECT question_id, rid, filename, data FROM question_media WHERE question_id IN "
                              : "SELECT question_id, rid, filename FROM question_media WHERE question_id IN ";
  Params ps;
  sql += sql_in_list(question_ids, ps);
  for (auto& r : media_rows(bank, sql, ps)) {
    // Columns are read by position, so both SELECT lists must keep the same order. Column 3 exists
    // only in the statement with data.
    MediaFile& f = out[r.at(0).as_text()][r.at(1).as_text()];
    f.filename = r.at(2).as_text();
    if (with_data) f.data = r.at(3).as_text();
  }
  return out;
}

}  // namespace

std::map<std::string, QuestionMedia> get_questions_media_batch(const std::filesystem::path& db_path,
                                                               const std::vector<std::string>& question_ids) {
  Bank bank(db_path);
  return media_of(bank, question_ids, true);
}

std::map<std::string, QuestionMedia> get_questions_media_names(const std::filesystem::path& db_path,
                                                               const std::vector<std::string>& question_ids) {
  Bank bank(db_path);
  return media_of(bank, question_ids, false);
}

int64_t delete_question_media(const std::filesystem::path& db_path, const std::string& question_id,
                              Connection* conn) {
  if (conn) return conn->execute("DELETE FROM question_media WHERE question_id = ?", {question_id});
  Bank bank = Bank::uncached(db_path);
  return delete_question_media(bank, question_id);
}

int64_t add_question_media_batch(Bank& bank, const std::string& question_id,
                                 const std::vector<QuestionMediaItem>& media_items) {
  // With a connection given, the path is not used to open anything.
  return add_question_media_batch(bank.path(), question_id, media_items, &bank.conn());
}

// Commits on the bank's connection itself. A caller whose deletion must belong to a larger
// transaction uses the path overload with `conn`.
int64_t delete_question_media(Bank& bank, const std::string& question_id) {
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  int64_t n = conn.execute("DELETE FROM question_media WHERE question_id = ?", {question_id});
  conn.commit();
  return n;
}

std::map<std::string, QuestionMedia> get_questions_media_batch(Bank& bank,
                                                               const std::vector<std::string>& question_ids) {
  return media_of(bank, question_ids, true);
}

std::map<std::string, QuestionMedia> get_questions_media_names(Bank& bank,
                                                               const std::vector<std::string>& question_ids) {
  return media_of(bank, question_ids, false);
}

}  // namespace larkspan::db
