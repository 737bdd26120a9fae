/*
 * Builds two JSON summaries of a bank, both by running a handful of queries and assembling an
 * object from the results. The statistics take their totals from bank_meta where they are cached
 * there and fall back to counting the tables, so they can write to the bank. The export
 * information avoids the cached totals and adds the size of the files on disk, which it measures
 * only after its connection is closed.
 */
#include "larkspan/db/bank_stats.h"

#include <cmath>
#include <optional>
#include <string>
#include <system_error>

#include "larkspan/common/errors.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

namespace {

// A cached count as stored: decimal digits with an optional sign and
// surrounding blanks; anything else is a ValueError.
int64_t parse_cached_count(const std::string& key, const Value& v) {
  // The text is checked by hand first because std::stoll alone would accept "12abc" as 12. " +12 "
  // gives 12, while a lone "-" fails because no digit follows the sign. Digits that exceed 64 bits
  // pass the check, make std::stoll throw, and end in the same ValueError.
  const std::string text = unicode::strip(v.as_text());
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool ok = i < text.size();
  for (size_t j = i; j < text.size(); ++j) ok = ok && text[j] >= '0' && text[j] <= '9';
  if (!ok) throw ValueError("bank_meta 中的 " + key + " 不是整数: '" + v.as_text() + "'");
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    throw ValueError("bank_meta 中的 " + key + " 不是整数: '" + v.as_text() + "'");
  }
}

Json distribution(Connection& conn, const char* column) {
  // The column name becomes part of the SQL text, since a placeholder can't stand for an
  // identifier, so pass only fixed names. NULL and empty values are left out, so the counts can
  // add up to less than the number of questions.
  const std::string c = column;
  auto rows = conn.query("SELECT " + c + " AS k, COUNT(*) AS n FROM questions WHERE " + c + " IS NOT NULL AND " + c +
                         " != '' GROUP BY " + c + " ORDER BY n DESC, k ASC");
  Json out = Json::object();
  for (const auto& r : rows) out[r["k"].as_text()] = r["n"].as_int();
  return out;
}

}  // namespace

Json get_bank_stats(Bank& bank) {
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  std::optional<int64_t> qcount, kcount;
  for (const auto& r :
       conn.query("SELECT key, value FROM bank_meta WHERE key IN ('question_count', 'knowledge_count')")) {
    const std::string key = r["key"].as_text();
    const int64_t n = parse_cached_count(key, r["value"]);
    if (key == "question_count") qcount = n;
    else kcount = n;
  }
  // Taken before the fallbacks below fill both values; afterwards nothing would show that a key
  // had been absent.
  const bool missing = !qcount || !kcount;
  if (!qcount) qcount = conn.query_value("SELECT COUNT(*) FROM questions")->as_int();
  if (!kcount) kcount = conn.query_value("SELECT COUNT(*) FROM knowledge_points")->as_int();
  // Kept for the library's list, except by a handle opened for reading.
  if (missing && !bank.for_reading()) {
    // Both keys are written even if just one was absent. The one that was present goes back as
    // plain decimal text, so " +12" becomes "12".
    Transaction tx(conn);
    conn.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES ('question_count', ?)", {std::to_string(*qcount)});
    conn.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES ('knowledge_count', ?)",
                 {std::to_string(*kcount)});
    tx.commit();
  }
  Json types = distribution(conn, "question_type");
  Json difficulties = distribution(conn, "difficulty");
  auto recent = conn.query("SELECT id, content_html FROM questions ORDER BY created_at DESC LIMIT 5");
  const int64_t usage = conn.query_value("SELECT COUNT(*) FROM question_usage")->as_int();

  Json out = Json::object();
  out["question_count"] = *qcount;
  out["knowledge_count"] = *kcount;
  out["usage_count"] = usage;
  out["type_distribution"] = std::move(types);
  out["difficulty_distribution"] = std::move(difficulties);
  Json list = Json::array();
  for (const auto& r : recent) {
    Json item = Json::object();
    item["id"] = r["id"].to_json();
    item["preview"] = opc_strip_text(r["content_html"].as_text(), 80);
    list.push_back(std::move(item));
  }
  out["recent_questions"] = std::move(list);
  return out;
}

Json get_bank_stats(const std::filesystem::path& db_path) {
  // The handle lives for this call only, and the other overload does the work.
  Bank bank = Bank::uncached(db_path);
  return get_bank_stats(bank);
}

Json get_export_info(const std::filesystem::path& db_path) {
  Connection conn = detail::open_to_read(db_path);
  Json meta = Json::object();
  for (const auto& r : conn.query("SELECT key, value FROM bank_meta")) meta[r["key"].as_text()] = r["value"].to_json();
  const int64_t questions = conn.query_value("SELECT COUNT(*) FROM questions")->as_int();
  const int64_t kps = conn.query_value("SELECT COUNT(*) FROM knowledge_points")->as_int();
  int64_t media = 0;
  // The bank is not upgraded here, so question_media may be absent; the failed query then counts
  // as no media instead of ending the whole summary.
  try {
    auto v = conn.query_value("SELECT COUNT(*) FROM question_media");
    media = v ? v->as_int() : 0;
  } catch (const std::exception&) {
    media = 0;
  }
  // Closed before measuring, because SQLite can fold the -wal file into the main file and remove
  // it when the last connection closes.
  conn.close();

  uintmax_t total = 0;
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path p = db_path;
    p += suffix;
    // With an error_code the filesystem calls report trouble instead of throwing. A file that
    // isn't there is skipped, while a real error stops the loop and keeps the bytes added so far.
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
      if (ec) break;
      continue;
    }
    uintmax_t size = std::filesystem::file_size(p, ec);
    if (ec) break;
    total += size;
  }

  auto meta_text = [&](const char* key) -> Json { return meta.contains(key) ? meta[key] : Json(""); };
  Json out = Json::object();
  out["name"] = meta_text("name");
  out["description"] = meta_text("description");
  out["author"] = meta_text("author");
  out["bank_version"] = meta_text("bank_version");
  out["question_count"] = questions;
  out["knowledge_count"] = kps;
  out["media_count"] = media;
  out["created_at"] = meta_text("created_at");
  if (total > 0) {
    // Multiplying by 100 before rounding keeps two decimals: 1300000 bytes are 1.2398 MB, then
    // 123.98, 124 and finally 1.24. A total below 5243 bytes rounds to 0.
    out["estimated_size_mb"] = std::round(static_cast<double>(total) / 1048576.0 * 100.0) / 100.0;
  } else {
    out["estimated_size_mb"] = 0;
  }
  return out;
}

}  // namespace larkspan::db
