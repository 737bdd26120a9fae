/*
 * Writes, counts, reports, exports and deletes the rows of question_usage in a question bank. The
 * overloads that take a Bank do the work on its connection; those that take a path open an
 * uncached Bank for the one call and forward to them. Each write sets up its rollback guard before
 * its first statement and commits before it returns, so nothing is pending when such a short-lived
 * Bank goes away. Times are compared and sorted as text, which is why a clean-up bound first
 * passes through normalize_before_date.
 */
#include "larkspan/db/usage.h"

#include <utility>

#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/sql_in_list.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

namespace {

// Binds one value per id, in order and with duplicates kept, so that the number of values equals
// the size the callers give to sql_in_list.
Params text_params(const std::vector<std::string>& ids) {
  Params ps;
  ps.reserve(ids.size());
  for (const auto& id : ids) ps.emplace_back(id);
  return ps;
}

// One CSV field: quoted only when it holds a comma, a quote, CR or LF.
void csv_field(std::string& out, const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) {
    out += v;
    return;
  }
  out += '"';
  // Quotes inside the field are doubled: a"b becomes "a""b". Going byte by byte is enough for
  // UTF-8 text, since no byte of a multi-byte character equals a quote.
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

void add_question_usage(Bank& bank, const std::string& question_id,
                        const std::string& exam_title, const std::string& source_stl,
                        const std::optional<std::string>& exam_history_id) {
  const std::string id = generate_id();
  const std::string now = now_iso();
  Connection& conn = bank.conn();
  // The guard stands before the insert, so an exception from the insert or from the commit passes
  // through it.
  RollbackOnThrow guard(conn);
  conn.execute(
      "INSERT INTO question_usage (id, question_id, exam_history_id, exam_title, source_stl, used_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {id, question_id, exam_history_id, exam_title, source_stl, now});
  conn.commit();
}

void add_question_usage(const std::filesystem::path& db_path, const std::string& question_id,
                        const std::string& exam_title, const std::string& source_stl,
                        const std::optional<std::string>& exam_history_id) {
  // The Bank lives until the end of this call. Passing it on selects the Bank overload, which has
  // committed by the time the Bank is destroyed.
  Bank bank = Bank::uncached(db_path);
  return add_question_usage(bank, question_id, exam_title, source_stl, exam_history_id);
}

int64_t add_question_usage_batch(Bank& bank, const Json& records,
                                 const std::string& exam_title, const std::string& source_stl) {
  // A value that is not an array, null included, is treated like an empty list: both return before
  // a connection is asked for.
  if (!records.is_array() || records.empty()) return 0;
  // Taken once, so all rows of a batch tie on used_at. The recent_usage section and the CSV export
  // therefore need rowid as a second sort key.
  const std::string now = now_iso();
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  // Spans the whole loop: an exception on a later entry also undoes the rows already inserted. As
  // the transaction is immediate, the write lock is held before the first SELECT, and no other
  // connection can delete a question between its check and its insert.
  Transaction tx(conn);
  int64_t count = 0;
  std::vector<std::string> gone;
  for (const auto& entry : records) {
    // Malformed entries are passed over without a trace; only ids missing from the bank reach
    // `gone`. With the entries {"question_id": "a"}, {"question_id": null}, "x" and
    // {"question_id": "b"}, where b was deleted, one row is written, `gone` holds one id and the
    // result is 1.
    if (!entry.is_object()) continue;
    auto q = entry.find("question_id");
    if (q == entry.end() || q->is_null()) continue;
    const std::string qid = value::text_of(*q);
    if (qid.empty()) continue;
    // A question deleted since the exam was composed has nothing to record;
    // the uses of the other questions are still kept.
    if (!conn.query_one("SELECT 1 FROM questions WHERE id = ?", {qid})) {
      gone.push_back(qid);
      continue;
    }
    // A missing and a null history id are treated alike and bind a default Value; anything else is
    // bound as text.
    auto h = entry.find("exam_history_id");
    Value history = (h == entry.end() || h->is_null()) ? Value() : Value(value::text_of(*h));
    conn.execute(
        "INSERT INTO question_usage (id, question_id, exam_history_id, exam_title, source_stl, used_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {generate_id(), qid, history, exam_title, source_stl, now});
    ++count;
  }
  tx.commit();
  // Reported after the commit, in one line for the batch. The figure counts entries, not distinct
  // questions: a deleted question named twice counts as 2.
  if (!gone.empty()) {
    logging::get_logger("larkspan.db")
        ->warn("使用记录跳过了 {} 道已不在题库中的题目", gone.size());
  }
  return count;
}

int64_t add_question_usage_batch(const std::filesystem::path& db_path, const Json& records,
                                 const std::string& exam_title, const std::string& source_stl) {
  Bank bank = Bank::uncached(db_path);
  return add_question_usage_batch(bank, records, exam_title, source_stl);
}

Json list_question_usage(Bank& bank, const std::optional<std::string>& question_id,
                         int64_t limit) {
  Connection& conn = bank.conn();
  std::vector<Row> rows;
  // SQLite reads a negative LIMIT as no limit, so in both branches -1 returns every matching
  // record and 0 returns none.
  if (question_id && !question_id->empty()) {
    rows = conn.query(
        "SELECT id, question_id, exam_history_id, exam_title, source_stl, used_at FROM question_usage "
        "WHERE question_id = ? ORDER BY used_at DESC LIMIT ?",
        {*question_id, static_cast<long long>(limit)});
  } else {
    rows = conn.query(
        "SELECT id, question_id, exam_history_id, exam_title, source_stl, used_at FROM question_usage "
        "ORDER BY used_at DESC LIMIT ?",
        {static_cast<long long>(limit)});
  }
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

Json list_question_usage(const std::filesystem::path& db_path, const std::optional<std::string>& question_id,
                         int64_t limit) {
  Bank bank = Bank::uncached(db_path);
  return list_question_usage(bank, question_id, limit);
}

Json get_question_usage_counts(Bank& bank, const std::vector<std::string>& question_ids) {
  Json out = Json::object();
  if (question_ids.empty()) return out;
  Connection& conn = bank.conn();
  auto rows = conn.query("SELECT question_id, COUNT(*) AS c FROM question_usage WHERE question_id IN " +
                             sql_in_list(question_ids.size()) + " GROUP BY question_id",
                         text_params(question_ids));
  // GROUP BY yields no row for a question without records, so each requested id starts at 0 and
  // the rows then overwrite it. For the ids a, b, a with three records of a, the answer is {"a":
  // 3, "b": 0}: IN tests membership, so the repeated id neither doubles the count nor adds a key.
  for (const auto& id : question_ids) out[id] = 0;
  for (const auto& r : rows) out[r["question_id"].as_text()] = r["c"].as_int();
  return out;
}

Json get_question_usage_counts(const std::filesystem::path& db_path, const std::vector<std::string>& question_ids) {
  Bank bank = Bank::uncached(db_path);
  return get_question_usage_counts(bank, question_ids);
}

Json get_question_last_used_times(Bank& bank, const std::vector<std::string>& question_ids) {
  Json out = Json::object();
  if (question_ids.empty()) return out;
  Connection& conn = bank.conn();
  // MAX compares the times as text, which gives the latest one as long as they share one ISO form
  // and offset.
  auto rows = conn.query("SELECT question_id, MAX(used_at) AS last_used FROM question_usage WHERE question_id IN " +
                             sql_in_list(question_ids.size()) + " GROUP BY question_id",
                         text_params(question_ids));
  // Null stands for "never used", set first for the same reason as the zeros in
  // get_question_usage_counts.
  for (const auto& id : question_ids) out[id] = nullptr;
  for (const auto& r : rows) out[r["question_id"].as_text()] = r["last_used"].to_json();
  return out;
}

Json get_question_last_used_times(const std::filesystem::path& db_path, const std::vector<std::string>& question_ids) {
  Bank bank = Bank::uncached(db_path);
  return get_question_last_used_times(bank, question_ids);
}

// No value means no bound, and cleanup_usage_records then deletes every record; blank text has
// that effect too. Otherwise "2024-05-01" becomes "2024-05-01T00:00:00+00:00", and
// "2024-05-01T08:30:00.000000+00:00" becomes "2024-05-01T08:30:00+00:00".
std::optional<std::string> detail::normalize_before_date(const std::optional<std::string>& before_date) {
  if (!before_date || before_date->empty()) return std::nullopt;
  std::string s = unicode::strip(*before_date);
  if (s.empty()) return std::nullopt;
  // Midnight is stored without a fraction ("...T00:00:00+00:00", which sorts
  // before "...T00:00:00.000000+00:00"); the bound takes that stored form so
  // that a record of exactly that instant is not "before" it.
  const std::u32string chars = unicode::to_u32(s);
  if (chars.size() == 10 && chars[4] == U'-' && chars[7] == U'-') return s + "T00:00:00+00:00";
  // The length is tested first because compare throws when its start lies beyond the end of the
  // string. The 32 bytes are 19 for date and time, 7 for the fraction and 6 for the offset.
  if (s.size() == 32 && s[10] == 'T' && s.compare(19, 13, ".000000+00:00") == 0) return s.substr(0, 19) + "+00:00";
  // No conversion between offsets takes place: a time with another offset keeps it and is compared
  // with the stored times as plain text.
  return s;
}

int64_t cleanup_usage_records(Bank& bank, const std::optional<std::string>& before_date) {
  const auto bound = detail::normalize_before_date(before_date);
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  Transaction tx(conn);
  // The bound is exclusive. With "2024-05-01", a record of the last second of 30 April goes and
  // one stored as "2024-05-01T00:00:00+00:00" stays.
  int64_t n = bound ? conn.execute("DELETE FROM question_usage WHERE used_at < ?", {*bound})
                    : conn.execute("DELETE FROM question_usage");
  tx.commit();
  return n;
}

int64_t cleanup_usage_records(const std::filesystem::path& db_path, const std::optional<std::string>& before_date) {
  Bank bank = Bank::uncached(db_path);
  return cleanup_usage_records(bank, before_date);
}

// Answers in one of two shapes: without a section only the figures, with a section only one page
// of items and the total over all pages, from which a caller can work out the number of pages.
Json get_usage_stats(Bank& bank, const std::optional<std::string>& section, int64_t limit,
                     int64_t offset) {
  Connection& conn = bank.conn();
  auto figure = [&](const char* sql) {
    auto v = conn.query_value(sql);
    return v ? v->as_int() : 0;
  };
  const int64_t total_usage = figure("SELECT COUNT(*) FROM question_usage");
  const int64_t never_used = figure(
      "SELECT COUNT(*) FROM questions q WHERE NOT EXISTS (SELECT 1 FROM question_usage u WHERE u.question_id = q.id)");
  // High frequency (two or more records) and low frequency (exactly one), in
  // one pass over the records grouped by question.
  int64_t high = 0, low = 0;
  // A comparison is 1 or 0 in SQLite, so SUM counts the groups for which it holds: questions with
  // 1, 2 and 5 records give low 1 and high 2. SUM over no groups is NULL, hence the COALESCE for a
  // bank without records.
  if (auto r = conn.query_one("SELECT COALESCE(SUM(c >= 2), 0) AS high, COALESCE(SUM(c = 1), 0) AS low FROM "
                              "(SELECT COUNT(*) AS c FROM question_usage GROUP BY question_id)")) {
    high = (*r)["high"].as_int();
    low = (*r)["low"].as_int();
  }

  Json out = Json::object();
  if (!section) {
    out["total_usage"] = total_usage;
    out["never_used_count"] = never_used;
    out["most_used_count"] = high;
    out["least_used_count"] = low;
    // The same figure as total_usage; no time window is applied.
    out["recent_usage_count"] = total_usage;
    return out;
  }
  Json items = Json::array();
  int64_t total = 0;
  const Params page{static_cast<long long>(limit), static_cast<long long>(offset)};
  // Both sections hold the same questions, those with at least one record, so a never-used
  // question is not in "least_used" either. Ties go by ascending id in both directions, which
  // keeps the order fixed from page to page: with counts a 3, b 1, c 1, most_used gives a, b, c
  // and least_used gives b, c, a.
  if (*section == "most_used" || *section == "least_used") {
    total = figure("SELECT COUNT(DISTINCT q.id) FROM questions q JOIN question_usage u ON u.question_id = q.id");
    // One of two literals, spliced into the statement because a sort direction cannot be bound as
    // a parameter.
    const std::string dir = *section == "most_used" ? "DESC" : "ASC";
    auto rows = conn.query(
        "SELECT q.id AS id, q.content_html AS content_html, q.question_type AS question_type, "
        "COUNT(u.id) AS usage_count FROM questions q JOIN question_usage u ON u.question_id = q.id "
        "GROUP BY q.id ORDER BY usage_count " + dir + ", q.id ASC LIMIT ? OFFSET ?",
        page);
    for (const auto& r : rows) {
      Json item = Json::object();
      item["id"] = r["id"].to_json();
      item["preview"] = opc_strip_text(r["content_html"].as_text(), 60);
      item["question_type"] = r["question_type"].to_json();
      item["usage_count"] = r["usage_count"].as_int();
      items.push_back(std::move(item));
    }
  } else if (*section == "recent_usage") {
    // This section lists records, not questions, so its total is the record count. The LEFT JOIN
    // below keeps a record without a matching question, which an inner join would drop from the
    // items while the total still counted it.
    total = total_usage;
    auto rows = conn.query(
        "SELECT u.id AS id, u.question_id AS question_id, u.exam_history_id AS exam_history_id, "
        "u.exam_title AS exam_title, u.source_stl AS source_stl, u.used_at AS used_at, "
        "q.content_html AS content_html, q.question_type AS question_type "
        "FROM question_usage u LEFT JOIN questions q ON q.id = u.question_id "
        "ORDER BY u.used_at DESC, u.rowid ASC LIMIT ? OFFSET ?",
        page);
    for (const auto& r : rows) {
      Json item = Json::object();
      for (const char* k : {"id", "question_id", "exam_history_id", "exam_title", "source_stl", "used_at"}) {
        item[k] = r[k].to_json();
      }
      item["content_html"] = opc_strip_text(r["content_html"].as_text());
      item["question_type"] = r["question_type"].to_json();
      items.push_back(std::move(item));
    }
  }
  out["items"] = std::move(items);
  out["total"] = total;
  return out;
}

Json get_usage_stats(const std::filesystem::path& db_path, const std::optional<std::string>& section, int64_t limit,
                     int64_t offset) {
  Bank bank = Bank::uncached(db_path);
  return get_usage_stats(bank, section, limit, offset);
}

std::string export_usage_csv(Bank& bank) {
  Connection& conn = bank.conn();
  // Same join and order as the recent_usage section, but without paging: all rows and the finished
  // text are held in memory.
  auto rows = conn.query(
      "SELECT q.id AS id, q.content_html AS content_html, q.question_type AS question_type, "
      "u.exam_title AS exam_title, u.source_stl AS source_stl, u.used_at AS used_at "
      "FROM question_usage u LEFT JOIN questions q ON q.id = u.question_id "
      "ORDER BY u.used_at DESC, u.rowid ASC");
  std::string out;
  // Joins the cells with commas and ends the row: the cells a, "b,c" and an empty one give
  // a,"b,c", and CR LF. The header goes through it too, so a bank without records exports just the
  // header row.
  auto row = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ',';
      csv_field(out, cells[i]);
    }
    out += "\r\n";
  };
  row({"题目ID", "题目预览", "题型", "试卷标题", "来源试题篮", "使用时间"});
  for (const auto& r : rows) {
    // The preview is taken from the stored HTML as it is, not through opc_strip_text as in the
    // statistics; commas and quotes in its markup are handled by csv_field.
    row({r["id"].as_text(), unicode::truncate(r["content_html"].as_text(), 100), r["question_type"].as_text(),
         r["exam_title"].as_text(), r["source_stl"].as_text(), r["used_at"].as_text()});
  }
  return out;
}

std::string export_usage_csv(const std::filesystem::path& db_path) {
  Bank bank = Bank::uncached(db_path);
  return export_usage_csv(bank);
}

}  // namespace larkspan::db
