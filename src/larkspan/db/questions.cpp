/*
 * Stores new questions and looks them up by id or by content hash. An insert settles the hash
 * first, tests it against the bank, then writes the question row, its change-log row and its
 * knowledge-point links, and refreshes the cached counts before the commit. The records handed
 * back are read from the table after that. The path forms that take a connection open an uncached
 * bank when they get none, and the bank forms of the same calls pass on their own path and
 * connection.
 */
#include "larkspan/db/questions.h"

#include <set>

#include "larkspan/common/crypto.h"
#include "larkspan/common/html.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank_migrations.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/question_duplicates.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

namespace fs = std::filesystem;

void detail::write_change_log(Connection& conn, const Value& table_name, const Value& record_id,
                              const Value& action, const Value& field, const Value& old_value,
                              const Value& new_value, const Value& changed_by) {
  conn.execute(
      "INSERT INTO change_log (id, table_name, record_id, action, field, old_value, new_value, "
      "changed_at, changed_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {generate_id(), table_name, record_id, action, field, old_value, new_value, now_iso(),
       changed_by});
}

namespace {

// The statements of one new question, inside the caller's transaction; its id.
std::string insert_question(Connection& c, const NewQuestion& q, const std::string& hash) {
  const std::string id = q.question_id.empty() ? generate_id() : q.question_id;
  // Read once, so that created_at and updated_at of a new row are equal.
  const std::string now = now_iso();
  // Stays without a value for an empty list, so the column holds NULL and not the text "[]".
  Value kp_json;
  if (!q.knowledge_point_ids.empty()) {
    Json list = Json::array();
    for (const auto& kp : q.knowledge_point_ids) list.push_back(kp);
    kp_json = Value(dumps_ascii(list));
  }
  Value tags_json;
  if (value::truthy(q.custom_tags)) tags_json = Value(dumps_ascii(q.custom_tags));
  c.execute(
      "INSERT INTO questions (id, hash, content_html, content_opc, answer, answer_opc, analysis, "
      "analysis_opc, question_type, difficulty, knowledge_point_ids, custom_tags, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, hash, q.content_html, q.content_opc, q.answer, q.answer_opc, q.analysis, q.analysis_opc,
       q.question_type, q.difficulty, kp_json, tags_json, now, now});
  detail::note_content_html_written(c, q.content_html);
  detail::write_change_log(c, "questions", id, "CREATE", "*", Value(),
                           opc_strip_text(q.content_opc.value_or(""), 200), q.changed_by);
  // With the ids a, a, b the JSON text keeps all three, while OR IGNORE drops the second link to
  // a. It does not cover foreign keys: an id that names no knowledge point still fails and undoes
  // the whole question.
  for (const auto& kp : q.knowledge_point_ids) {
    c.execute("INSERT OR IGNORE INTO question_kp (question_id, kp_id) VALUES (?, ?)", {id, kp});
  }
  return id;
}

// A hash given by the caller is taken as it is, without comparing it to the stem. A question
// without a stem hashes as empty text, so all such questions get the same hash.
std::string hash_of(const NewQuestion& q) {
  return q.hash_value.empty() ? compute_hash(q.content_opc.value_or("")) : q.hash_value;
}

}  // namespace

Json add_question(const fs::path& db_path, const NewQuestion& q, Connection* conn) {
  const std::string hash = hash_of(q);
  // Declared outside the branch because `conn` points into this bank, which must live until the
  // last query below.
  std::optional<Bank> own;
  if (!conn) conn = &own.emplace(Bank::uncached(db_path)).conn();
  Connection& c = *conn;

  // The hash test and the insert form one write transaction (or one
  // savepoint of the caller's), so that two writers cannot both store a hash
  // that neither saw.
  std::string id;
  {
    WriteScope write(c, Transaction::Mode::Immediate);
    // A hash made here from the stem also meets a row of an earlier form of
    // it while the bank's hashes are brought up to date.
    const bool taken = q.hash_value.empty() ? hash_taken(c, hash, q.content_opc.value_or(""))
                                            : hash_taken(c, hash);
    // Leaving the scope by this throw skips the commit, so nothing is written. With shares_hash
    // set, a taken hash passes.
    if (!q.shares_hash && taken) throw IntegrityError("UNIQUE constraint failed: questions.hash");
    id = insert_question(c, q, hash);
    // Before the commit, so that the cached counts and the new row become visible together.
    detail::update_cached_stats(db_path, c);
    write.commit();
  }

  auto row = c.query_one("SELECT * FROM questions WHERE id = ?", {id});
  return row ? row->to_json() : Json::object();
}

std::vector<std::optional<Json>> add_questions_once(const fs::path& db_path, const std::vector<NewQuestion>& questions,
                                                    Connection* conn) {
  std::optional<Bank> own;
  if (!conn) conn = &own.emplace(Bank::uncached(db_path)).conn();
  Connection& c = *conn;
  std::vector<std::string> ids(questions.size());
  // The write lock is taken before the first hash test, so no other writer can add a question
  // between a test and its insert.
  c.begin_immediate();
  try {
    for (size_t i = 0; i < questions.size(); ++i) {
      const std::string hash = hash_of(questions[i]);
      const std::string content = questions[i].content_opc.value_or("");
      const bool taken = questions[i].hash_value.empty() ? hash_taken(c, hash, content)
                                                         : hash_taken(c, hash);
      // A taken hash alone does not skip a question: one whose stem differs is stored under the
      // same hash, and shares_hash is not consulted. Earlier inserts of this loop are already
      // visible on the connection, so the list A, A, B on an empty bank gives a record, no value,
      // a record.
      if (taken && find_same_stem(c, hash, content)) continue;  // a duplicate
      ids[i] = insert_question(c, questions[i], hash);
    }
    detail::update_cached_stats(db_path, c);
    c.commit();
  } catch (...) {
    // A rollback that fails as well is swallowed, so that the caller gets the first error.
    try {
      c.rollback();
    } catch (...) {
    }
    throw;
  }
  std::vector<std::optional<Json>> out(questions.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // An empty id marks a skipped question, whose place keeps no value.
    if (ids[i].empty()) continue;
    auto row = c.query_one("SELECT * FROM questions WHERE id = ?", {ids[i]});
    out[i] = row ? row->to_json() : Json::object();
  }
  return out;
}

std::optional<Json> get_question(Bank& bank, std::string_view question_id) {
  Connection& conn = bank.conn();
  auto row = conn.query_one("SELECT * FROM questions WHERE id = ?", {question_id});
  if (!row) return std::nullopt;
  return row->to_json();
}

std::optional<Json> get_question(const fs::path& db_path, std::string_view question_id) {
  Bank bank = Bank::uncached(db_path);
  return get_question(bank, question_id);
}

bool check_hash_exists(const fs::path& db_path, std::string_view content_opc,
                       std::string_view hash_value, Connection* conn) {
  const std::string hash = hash_value.empty() ? compute_hash(content_opc) : std::string(hash_value);
  std::optional<Bank> own;
  if (!conn) conn = &own.emplace(Bank::uncached(db_path)).conn();
  // The stem goes along so that a row still holding an earlier form of its hash is met too. A hash
  // given by the caller is compared only as it stands, and content_opc is then ignored.
  if (hash_value.empty()) return hash_taken(*conn, hash, content_opc);
  return conn->query_one("SELECT 1 FROM questions WHERE hash = ?", {hash}).has_value();
}

std::optional<std::string> get_question_id_by_hash(const fs::path& db_path, std::string_view hash_value,
                                                   Connection* conn) {
  std::optional<Bank> own;
  if (!conn) conn = &own.emplace(Bank::uncached(db_path)).conn();
  // Several questions may share a hash, and without an ORDER BY nothing fixes which of their ids
  // comes back.
  auto row = conn->query_one("SELECT id FROM questions WHERE hash = ?", {hash_value});
  if (!row) return std::nullopt;
  return row->at(0).as_text();
}

Json add_question(Bank& bank, const NewQuestion& question) {
  return add_question(bank.path(), question, &bank.conn());
}

std::vector<std::optional<Json>> add_questions_once(Bank& bank, const std::vector<NewQuestion>& questions) {
  return add_questions_once(bank.path(), questions, &bank.conn());
}

bool check_hash_exists(Bank& bank, std::string_view content_opc, std::string_view hash_value) {
  return check_hash_exists(bank.path(), content_opc, hash_value, &bank.conn());
}

std::optional<std::string> get_question_id_by_hash(Bank& bank, std::string_view hash_value) {
  return get_question_id_by_hash(bank.path(), hash_value, &bank.conn());
}

}  // namespace larkspan::db
