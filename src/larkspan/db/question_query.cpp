#include "larkspan/db/question_query.h"

#include <unordered_set>
#include <utility>

#include "larkspan/common/strings.h"
#include "larkspan/common/text_memo.h"
#include "larkspan/db/keyword_match.h"
#include "larkspan/db/kp_lookup.h"
#include "larkspan/db/search_index.h"
#include "larkspan/db/conn_cache.h"
#include "larkspan/db/page_anchors.h"
#include "larkspan/db/sql_in_list.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

namespace {

// The sort column placed in the statement is always one of these names.
const char* sort_column(const std::string& sort_by) {
  for (const char* c : {"created_at", "updated_at", "hash", "question_type", "difficulty"}) {
    if (sort_by == c) return c;
  }
  return "created_at";
}

const char* sort_direction(const std::string& sort_order) {
  const std::string up = str::to_upper_ascii(sort_order);
  return up == "ASC" ? "ASC" : "DESC";
}

std::string where(const std::vector<std::string>& conds, const char* lead) {
  return conds.empty() ? std::string() : lead + str::join(conds, " AND ");
}

Json rows_to_json(const std::vector<Row>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

std::vector<std::string> first_column(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(0).as_text());
  return out;
}

// The number of matches of a filter, by bank file, the connection's content
// stamp and the filter with its values: pages of one list asked for one
// after another count the bank once until anything changes it.
TextMemo& total_memo() {
  static TextMemo* m = new TextMemo(1u << 20);
  return *m;
}

std::string total_key(const std::filesystem::path& path, const Connection::ContentStamp& stamp,
                      const std::string& filter, const Params& params) {
  std::string key = path.string();
  for (int64_t n : {static_cast<int64_t>(stamp.connection), stamp.data_version, stamp.own_changes,
                    stamp.schema_version}) {
    key += '\0';
    key += std::to_string(n);
  }
  key += '\0';
  key += filter;
  for (const Value& v : params) {
    key += '\0';
    v.append_json(key, false);
  }
  return key;
}

// How the page of a keyword search is read. Walking the questions in the
// list's order reaches the `needed` first of `matches` after about
// needed / matches of the bank; sorting reads every match in full (a few
// times the cost of a row the walk visits). A walk that visits few rows asks
// the index row by row instead of first making the set of all matches.
enum class PageRead { sort, walk, probe };

// Up to this many matches of a keyword alone are listed as they are counted.
constexpr int64_t kFewMatches = 2000;

PageRead page_read(Connection& conn, int64_t matches, int64_t needed, int64_t probe_rows_at_most) {
  if (matches <= 0 || needed <= 0) return PageRead::sort;
  auto last = conn.query_value("SELECT max(rowid) FROM questions");
  const double rows = last ? static_cast<double>(last->as_int()) : 0.0;
  const double visits = static_cast<double>(needed) * rows / static_cast<double>(matches);
  if (visits <= static_cast<double>(probe_rows_at_most)) return PageRead::probe;
  return visits < 4.0 * static_cast<double>(matches) ? PageRead::walk : PageRead::sort;
}

}  // namespace

QuestionPage list_questions_page(Bank& bank, const ListQuestionsArgs& a) {
  std::vector<std::string> conds;
  Params params;
  Connection& conn = bank.conn();
  std::string keyword_walk, keyword_probe, keyword_count, keyword_matches;
  int64_t probe_rows_at_most = 0;
  if (!a.keyword.empty()) {
    KeywordCondition kw = search_condition(conn, a.keyword, "q");
    conds.push_back(std::move(kw.sql));
    keyword_walk = std::move(kw.walk_sql);
    keyword_probe = std::move(kw.probe_sql);
    probe_rows_at_most = kw.probe_rows_at_most;
    keyword_count = std::move(kw.count_sql);
    keyword_matches = std::move(kw.matches_sql);
    for (auto& p : kw.params) params.push_back(std::move(p));
  }
  if (!a.question_type.empty()) {
    conds.emplace_back("q.question_type = ?");
    params.emplace_back(a.question_type);
  }
  if (!a.difficulty.empty()) {
    conds.emplace_back("q.difficulty = ?");
    params.emplace_back(a.difficulty);
  }
  // The knowledge-point filter picks each linked question once. The links
  // have no index by knowledge point, so they are read once as a list (one
  // pass over question_kp) instead of being probed once per question.
  if (!a.knowledge_point_id.empty()) {
    conds.emplace_back("q.id IN (SELECT qk.question_id FROM question_kp qk WHERE qk.kp_id = ?)");
    params.emplace_back(a.knowledge_point_id);
  }
  const std::string filter = where(conds, " WHERE ");

  // The stamp is read before the count: a commit in between gives the next
  // request another stamp, so a total is never kept under a newer state.
  const Connection::ContentStamp stamp = conn.content_stamp();
  std::string key = total_key(bank.path(), stamp, filter, params);
  std::optional<int64_t> total;
  if (auto hit = total_memo().find(key)) total = std::stoll(*hit);
  // A keyword alone is answered by the search table without the questions:
  // a few matches are listed in one pass, which gives both the count and
  // the rows the page is taken from; more are counted.
  std::optional<std::string> few_matches;  // their rowids, a JSON array
  if (!total && conds.size() == 1 && !keyword_matches.empty()) {
    Params bounded = params;
    bounded.emplace_back(kFewMatches + 1);
    const std::vector<Row> found = conn.query("SELECT * FROM (" + keyword_matches + ") LIMIT ?", bounded);
    if (static_cast<int64_t>(found.size()) <= kFewMatches) {
      std::string list = "[";
      for (const Row& r : found) list += (list.size() > 1 ? "," : "") + std::to_string(r.at(0).as_int());
      few_matches = list + "]";
      total = static_cast<int64_t>(found.size());
    } else {
      total = conn.query_value(keyword_count, params)->as_int();
    }
    total_memo().put(std::move(key), std::to_string(*total));
  }
  if (!total) {
    auto counted = conn.query_value("SELECT COUNT(*) FROM questions q" + filter, params);
    total = counted ? counted->as_int() : 0;
    total_memo().put(std::move(key), std::to_string(*total));
  }

  // A keyword found in many questions: the page is read walking the list's
  // order, which meets the first matches long before all of them are sorted.
  std::string page_filter = filter;
  const int64_t offset = (a.page - 1) * a.page_size;
  Params page_params = params;
  if (few_matches) {
    page_filter = " WHERE q.rowid IN (SELECT value FROM json_each(?))";
    page_params = {*few_matches};
  } else if (!keyword_walk.empty() && a.page_size > 0) {
    const PageRead how = page_read(conn, *total, offset + a.page_size, probe_rows_at_most);
    if (how != PageRead::sort) {
      std::vector<std::string> walked = conds;
      walked.front() = std::move(how == PageRead::probe ? keyword_probe : keyword_walk);
      page_filter = where(walked, " WHERE ");
    }
  }
  const std::string select_from =
      "SELECT q.*, (SELECT MAX(used_at) FROM question_usage WHERE question_id = q.id) AS last_used FROM questions q";
  std::string page_sql = select_from + page_filter;
  page_sql += std::string(" ORDER BY q.") + sort_column(a.sort_by) + " " + sort_direction(a.sort_order);
  page_sql += " LIMIT ? OFFSET ?";
  page_params.emplace_back(static_cast<long long>(a.page_size));
  page_params.emplace_back(static_cast<long long>(offset));
  // No match, no page: a keyword found nowhere would otherwise be searched
  // for a second time over the whole bank.
  QuestionPage page;
  page.total = *total;
  if (page.total <= 0) return page;
  // The whole bank in creation order (the list's first view) finds a deep
  // page without walking the rows before it (page_anchors.h).
  const std::string direction = sort_direction(a.sort_order);
  if (conds.empty() && std::string_view(sort_column(a.sort_by)) == "created_at") {
    page.rows = detail::creation_ordered_page(conn, total_key(bank.path(), stamp, "created_at " + direction, {}),
                                              select_from, direction == "DESC", a.page_size, offset);
  } else {
    page.rows = conn.query(page_sql, page_params);
  }
  return page;
}

Json list_questions(Bank& bank, const ListQuestionsArgs& a) {
  QuestionPage page = list_questions_page(bank, a);
  Json out = Json::object();
  out["total"] = page.total;
  out["page"] = a.page;
  out["page_size"] = a.page_size;
  out["items"] = rows_to_json(page.rows);
  return out;
}

Json list_questions(const std::filesystem::path& db_path, const ListQuestionsArgs& args) {
  Bank bank(db_path);  // the list page is asked for many times a second
  return list_questions(bank, args);
}

Json list_questions_by_criteria(Bank& bank,
                                const std::optional<std::vector<std::string>>& knowledge_point_ids,
                                const std::string& question_type, const std::string& difficulty,
                                std::optional<int64_t> limit) {
  std::vector<std::string> conds;
  Params params;
  const bool by_kp = knowledge_point_ids && !knowledge_point_ids->empty();
  if (by_kp) {
    conds.push_back("qk.kp_id IN " + sql_in_list(knowledge_point_ids->size()));
    for (const auto& id : *knowledge_point_ids) params.emplace_back(id);
  }
  if (!question_type.empty()) {
    conds.emplace_back("q.question_type = ?");
    params.emplace_back(question_type);
  }
  if (!difficulty.empty()) {
    conds.emplace_back("q.difficulty = ?");
    params.emplace_back(difficulty);
  }
  const std::string filter = where(conds, "WHERE ");
  std::string sql = by_kp ? "SELECT DISTINCT q.* FROM questions q JOIN question_kp qk ON q.id = qk.question_id " +
                                filter + " ORDER BY q.created_at DESC"
                          : "SELECT * FROM questions q " + filter + " ORDER BY q.created_at DESC";
  if (limit) {
    sql += " LIMIT ?";
    params.emplace_back(static_cast<long long>(*limit));
  }
  Connection& conn = bank.conn();
  return rows_to_json(conn.query(sql, params));
}

Json list_questions_by_criteria(const std::filesystem::path& db_path,
                                const std::optional<std::vector<std::string>>& knowledge_point_ids,
                                const std::string& question_type, const std::string& difficulty,
                                std::optional<int64_t> limit) {
  Bank bank = Bank::uncached(db_path);
  return list_questions_by_criteria(bank, knowledge_point_ids, question_type, difficulty, limit);
}

int64_t count_questions_by_criteria(Bank& bank,
                                    const std::optional<std::vector<std::string>>& knowledge_point_ids,
                                    const std::string& chapter_id, const std::string& question_type,
                                    const std::string& difficulty) {
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  std::vector<std::string> ids = knowledge_point_ids.value_or(std::vector<std::string>{});
  if (!chapter_id.empty()) {
    const std::vector<std::string> below = detail::get_descendant_kp_ids(conn, chapter_id);
    if (!ids.empty()) {
      const std::unordered_set<std::string> in_chapter(below.begin(), below.end());
      std::vector<std::string> kept;
      for (const auto& id : ids) {
        if (in_chapter.count(id)) kept.push_back(id);
      }
      if (kept.empty()) return 0;
      ids = std::move(kept);
    } else {
      if (below.empty()) return 0;
      ids = below;
    }
  }
  if (!ids.empty()) {
    std::vector<std::string> widened;
    std::unordered_set<std::string> seen;
    for (const auto& id : ids) {
      if (seen.insert(id).second) widened.push_back(id);
      for (auto& d : detail::get_descendant_kp_ids(conn, id)) {
        if (seen.insert(d).second) widened.push_back(std::move(d));
      }
    }
    ids = std::move(widened);
  }
  std::vector<std::string> conds;
  Params params;
  if (!ids.empty()) {
    conds.push_back("qk.kp_id IN " + sql_in_list(ids.size()));
    for (const auto& id : ids) params.emplace_back(id);
  }
  if (!question_type.empty()) {
    conds.emplace_back("q.question_type = ?");
    params.emplace_back(question_type);
  }
  if (!difficulty.empty()) {
    conds.emplace_back("q.difficulty = ?");
    params.emplace_back(difficulty);
  }
  const std::string filter = where(conds, "WHERE ");
  const std::string sql =
      !ids.empty() ? "SELECT COUNT(DISTINCT q.id) FROM questions q JOIN question_kp qk ON q.id = qk.question_id " + filter
                   : "SELECT COUNT(*) FROM questions q " + filter;
  auto v = conn.query_value(sql, params);
  return v ? v->as_int() : 0;
}

int64_t count_questions_by_criteria(const std::filesystem::path& db_path,
                                    const std::optional<std::vector<std::string>>& knowledge_point_ids,
                                    const std::string& chapter_id, const std::string& question_type,
                                    const std::string& difficulty) {
  Bank bank = Bank::uncached(db_path);
  return count_questions_by_criteria(bank, knowledge_point_ids, chapter_id, question_type, difficulty);
}

std::vector<std::string> get_distinct_question_types(Bank& bank) {
  Connection& conn = bank.conn();
  return first_column(conn.query(
      "SELECT DISTINCT question_type FROM questions WHERE question_type IS NOT NULL AND question_type != '' "
      "ORDER BY question_type"));
}

std::vector<std::string> get_distinct_question_types(const std::filesystem::path& db_path) {
  Bank bank = Bank::uncached(db_path);
  return get_distinct_question_types(bank);
}

std::vector<std::string> get_distinct_difficulties(Bank& bank) {
  Connection& conn = bank.conn();
  auto values = first_column(conn.query(
      "SELECT DISTINCT difficulty FROM questions WHERE difficulty IS NOT NULL AND difficulty != '' "
      "ORDER BY difficulty"));
  std::vector<std::string> out;
  std::unordered_set<std::string> placed;
  for (const char* d : {"简单", "中等", "困难"}) {
    for (const auto& v : values) {
      if (v == d && placed.insert(v).second) out.push_back(v);
    }
  }
  for (const auto& v : values) {
    if (placed.insert(v).second) out.push_back(v);
  }
  return out;
}

std::vector<std::string> get_distinct_difficulties(const std::filesystem::path& db_path) {
  Bank bank = Bank::uncached(db_path);
  return get_distinct_difficulties(bank);
}

}  // namespace larkspan::db
