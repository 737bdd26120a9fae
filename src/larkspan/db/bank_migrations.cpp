#include "larkspan/db/bank_migrations.h"

#include <algorithm>
#include <limits>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/content_hash.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/hash_upgrade.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

namespace {

std::shared_ptr<spdlog::logger> pkg_log() { return logging::get_logger("larkspan"); }

constexpr const char* kDirtySelect =
    "SELECT id, content_opc FROM questions WHERE content_html LIKE '%<w:%'";

// The bank's bank_version: no row (or no bank_meta table) reads as "0.0.0".
std::string read_bank_version(Connection& conn) {
  try {
    auto v = conn.query_value("SELECT value FROM bank_meta WHERE key = 'bank_version'");
    if (!v) return "0.0.0";
    return v->as_text();
  } catch (const Error&) {
    return "0.0.0";
  }
}

// Collapses every run of white space (the full Unicode set) to one space and
// trims both ends.
std::string collapse_space(std::string_view s) {
  std::u32string in = unicode::to_u32(s);
  std::u32string out;
  bool pending = false;
  for (char32_t c : in) {
    if (unicode::is_space(c)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out.push_back(U' ');
    pending = false;
    out.push_back(c);
  }
  return unicode::from_u32(out);
}

// Marks the bank clean, without waiting: when another connection holds the
// write lock the stamp is simply written at a later open.
void try_stamp_clean(Connection& conn) {
  try {
    conn.set_busy_wait(std::chrono::milliseconds(0));
    try {
      conn.begin_immediate();
      if (!conn.query_one("SELECT 1 FROM questions WHERE content_html LIKE '%<w:%' LIMIT 1")) {
        conn.execute("PRAGMA user_version = " + std::to_string(kContentCleanStamp));
      }
      conn.commit();
    } catch (const Error&) {
      conn.rollback();
    }
    conn.set_busy_wait(kDefaultBusyWait);
  } catch (const Error&) {
  }
}

}  // namespace

const std::vector<std::pair<std::string, std::vector<std::string>>>& lqbx_migrations() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> migrations = {
      {"0.2.0",
       {R"SQL(
CREATE TABLE IF NOT EXISTS question_media (
    question_id TEXT NOT NULL,
    rid         TEXT NOT NULL,
    filename    TEXT NOT NULL,
    data        BLOB NOT NULL,
    PRIMARY KEY (question_id, rid),
    FOREIGN KEY (question_id) REFERENCES questions(id) ON DELETE CASCADE
);
)SQL"}},
  };
  return migrations;
}

std::vector<int64_t> detail::version_tuple(std::optional<std::string_view> version) {
  const std::vector<int64_t> zero{0};
  if (!version) return zero;
  std::vector<int64_t> out;
  std::string_view rest = *version;
  while (true) {
    size_t dot = rest.find('.');
    std::string part = unicode::strip(rest.substr(0, dot));
    size_t i = 0;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
      negative = part[i] == '-';
      ++i;
    }
    if (i == part.size()) return zero;
    int64_t value = 0;
    for (; i < part.size(); ++i) {
      if (part[i] < '0' || part[i] > '9') return zero;
      int digit = part[i] - '0';
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
        value = std::numeric_limits<int64_t>::max();
      } else {
        value = value * 10 + digit;
      }
    }
    out.push_back(negative ? -value : value);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return out;
}

void detail::migrate_bank(Connection& conn) {
  // 1. Repair a file without questions table.
  try {
    conn.query("SELECT 1 FROM questions LIMIT 1");
  } catch (const Error&) {
    conn.executescript(kLqbxDdl);
    // A new bank holds no hash of an earlier form.
    conn.executescript(kHashUpgradeDoneDdl);
  }

  // 2-3. Compare the bank's version with the program's.
  const std::string bank_version = read_bank_version(conn);
  const auto bank_tuple = detail::version_tuple(bank_version);
  const auto program_tuple = detail::version_tuple(kVersion);
  if (bank_tuple >= program_tuple) return;

  // 4-5. Pending migrations, ascending.
  std::vector<std::pair<std::vector<int64_t>, const std::pair<std::string, std::vector<std::string>>*>>
      pending;
  for (const auto& entry : lqbx_migrations()) {
    auto t = detail::version_tuple(entry.first);
    if (t > bank_tuple && t <= program_tuple) pending.emplace_back(t, &entry);
  }
  if (pending.empty()) return;
  std::sort(pending.begin(), pending.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // 6-7. The scripts and the stamp form one transaction: a script that fails
  // leaves nothing behind and bank_version unchanged, so the next open
  // migrates again. Another process may have migrated meanwhile; the version
  // is read again under the write lock.
  Transaction tx(conn, Transaction::Mode::Immediate);
  if (detail::version_tuple(read_bank_version(conn)) >= program_tuple) {
    tx.commit();
    return;
  }
  for (const auto& [tuple, entry] : pending) {
    for (const std::string& script : entry->second) {
      try {
        conn.run_script(script);
      } catch (const Error& e) {
        pkg_log()->warn("bank migrate {}: SQL error (non-fatal): {}", entry->first, e.what());
        return;  // the transaction rolls back; bank_version stays
      }
    }
  }
  conn.execute("CREATE TABLE IF NOT EXISTS bank_meta (  key   TEXT PRIMARY KEY,  value TEXT)");
  conn.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES (?, ?)",
               {"bank_version", kVersion});
  tx.commit();

  // 8.
  pkg_log()->info("bank migrated: {} → {} ({} migration(s) applied)", bank_version, kVersion,
                  pending.size());
}

bool detail::hash_column_is_unique(Connection& conn) {
  static const Regex unique_hash(R"re(\bhash\s+TEXT\s+UNIQUE\b)re", Regex::IGNORECASE);
  auto sql = conn.query_value("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'questions'");
  return sql && !sql->is_null() && unique_hash.search(sql->as_text()).has_value();
}

void detail::migrate_shared_hashes(Connection& conn) {
  // Two questions may share a text hash when their formulas or pictures
  // differ (x² and x₂), so the column keeps its values and its index but not
  // its uniqueness. The table is rebuilt as SQLite prescribes: foreign keys
  // off (so that dropping the old table deletes no linked row), new table,
  // rows copied with their rowids, old table dropped, new one renamed, its
  // indexes and triggers made again, the foreign keys checked, all in one
  // transaction. A failure leaves the bank as it was and is tried again at
  // the next open.
  try {
    if (conn.in_transaction() || !hash_column_is_unique(conn)) return;
  } catch (const Error&) {
    return;
  }
  static const Regex unique_hash(R"re(\bhash(\s+)TEXT\s+UNIQUE\b)re", Regex::IGNORECASE);
  static const Regex table_name(R"re(^\s*CREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?["`\[]?questions["`\]]?)re",
                                Regex::IGNORECASE);
  conn.execute("PRAGMA foreign_keys=OFF");
  int64_t moved = 0;
  try {
    Transaction tx(conn, Transaction::Mode::Immediate);
    if (hash_column_is_unique(conn)) {
      std::string sql = conn.query_value("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'questions'")
                            ->as_text();
      sql = unique_hash.sub("hash TEXT", sql, 1);
      auto m = table_name.search(sql);
      if (!m) throw DatabaseError("questions 表定义无法识别");
      sql = "CREATE TABLE questions_rebuilt" + sql.substr(m->end());
      std::vector<std::string> others;
      for (const Row& r : conn.query("SELECT sql FROM sqlite_master WHERE tbl_name = 'questions' "
                                     "AND type IN ('index', 'trigger') AND sql IS NOT NULL ORDER BY type, name"))
        others.push_back(r.at(0).as_text());
      std::string columns;
      for (const Row& r : conn.query("PRAGMA table_info(questions)"))
        columns += (columns.empty() ? "\"" : ", \"") + r["name"].as_text() + "\"";
      conn.execute(sql);
      conn.execute("INSERT INTO questions_rebuilt (rowid, " + columns + ") SELECT rowid, " + columns +
                   " FROM questions");
      moved = conn.query_value("SELECT count(*) FROM questions_rebuilt")->as_int();
      conn.execute("DROP TABLE questions");
      conn.execute("ALTER TABLE questions_rebuilt RENAME TO questions");
      for (const std::string& other : others) conn.execute(other);
      if (conn.query_one("PRAGMA foreign_key_check")) throw DatabaseError("外键检查失败");
    }
    tx.commit();
  } catch (const Error& e) {
    pkg_log()->warn("bank migrate: questions.hash 去除唯一约束失败 (non-fatal): {}", e.what());
    moved = -1;
  }
  conn.execute("PRAGMA foreign_keys=ON");
  if (moved >= 0) pkg_log()->info("bank migrated: questions.hash no longer unique ({} questions kept)", moved);
}

void detail::migrate_positioned_hashes(Connection& conn) {
  // Hashes stored before the normal form kept the position of text (x² and
  // x₂ hashed alike) are brought up to date once per bank: a row whose hash
  // is the first form of its stem (the create route, the older import) or of
  // its stem, answer and analysis joined (the add-in's batch import) gets the
  // current form of the same text. Every other hash (the Word import's hash
  // of the raw fragment, a hash a caller chose) stays. A bank that still
  // refuses a repeated hash keeps the old value of a row whose new one is
  // taken (UPDATE OR IGNORE: no row is lost). A failure rolls everything
  // back and the next open tries again; the open itself goes on.
  static constexpr const char* kName = "content_hash_positions";
  try {
    if (conn.in_transaction()) return;
    if (conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'bank_upgrades'") &&
        conn.query_one("SELECT 1 FROM bank_upgrades WHERE name = ?", {kName}))
      return;
    // A bank without questions has nothing to renew: it is given no note.
    if (!conn.query_one("SELECT 1 FROM questions LIMIT 1")) return;
  } catch (const Error&) {
    return;
  }
  int64_t renewed = 0;
  try {
    Transaction tx(conn, Transaction::Mode::Immediate);
    conn.execute("CREATE TABLE IF NOT EXISTS bank_upgrades (name TEXT PRIMARY KEY, done_at TEXT NOT NULL)");
    if (!conn.query_one("SELECT 1 FROM bank_upgrades WHERE name = ?", {kName})) {
      auto text = [](const Row& r, size_t i) { return r.at(i).is_null() ? std::string() : r.at(i).as_text(); };
      int64_t last = std::numeric_limits<int64_t>::min();
      while (true) {
        // A page at a time, so that a large bank is never held in memory whole.
        std::vector<Row> rows = conn.query(
            "SELECT rowid, hash, content_opc, answer_opc, analysis_opc FROM questions WHERE rowid > ? "
            "ORDER BY rowid LIMIT 200",
            {last});
        if (rows.empty()) break;
        for (const Row& r : rows) {
          last = r.at(0).as_int();
          const std::string stored = text(r, 1), stem = text(r, 2);
          std::optional<std::string> current;
          ContentHashForms forms = content_hash_forms(stem);
          if (forms.flat && *forms.flat == stored) current = forms.current;
          const std::string joined = stem + text(r, 3) + text(r, 4);
          if (!current && joined.size() != stem.size()) {
            forms = content_hash_forms(joined);
            if (forms.flat && *forms.flat == stored) current = forms.current;
          }
          if (current)
            renewed += conn.execute("UPDATE OR IGNORE questions SET hash = ? WHERE rowid = ?", {*current, last});
        }
      }
      conn.execute("INSERT INTO bank_upgrades (name, done_at) VALUES (?, ?)", {kName, now_iso()});
    }
    tx.commit();
  } catch (const Error& e) {
    pkg_log()->warn("bank migrate: 内容哈希更新失败 (non-fatal): {}", e.what());
    return;
  }
  if (renewed > 0) pkg_log()->info("bank migrated: {} question hashes now keep superscripts and subscripts", renewed);
}

bool detail::content_html_is_dirty(std::string_view content_html) {
  for (size_t pos = content_html.find('<'); pos != std::string_view::npos;
       pos = content_html.find('<', pos + 1)) {
    if (pos + 2 < content_html.size() && (content_html[pos + 1] == 'w' || content_html[pos + 1] == 'W') &&
        content_html[pos + 2] == ':') {
      return true;
    }
  }
  return false;
}

void detail::note_content_html_written(Connection& conn, const std::optional<std::string>& content_html) {
  if (!content_html || !detail::content_html_is_dirty(*content_html)) return;
  conn.execute("PRAGMA user_version = 0");
}

void detail::migrate_clean_content_html(Connection& conn) {
  try {
    // A bank already known clean is not scanned again.
    auto stamp = conn.query_value("PRAGMA user_version");
    if (stamp && stamp->as_int() == kContentCleanStamp) return;

    std::vector<Row> rows = conn.query(kDirtySelect);
    if (rows.empty()) {
      try_stamp_clean(conn);
      return;
    }
    static const Regex tag_re(R"(<[^>]+>)");
    int64_t cleaned = 0;
    try {
      conn.begin_immediate();
      for (const Row& row : rows) {
        const std::string id = row["id"].as_text();
        const std::string opc = row["content_opc"].as_text();
        std::string text;
        if (!opc.empty()) {
          text = opc_strip_text(opc, 0);
        } else {
          auto current = conn.query_value("SELECT content_html FROM questions WHERE id = ?", {id});
          text = tag_re.sub("", current ? current->as_text() : std::string());
        }
        text = collapse_space(text);
        if (text.empty()) continue;  // selected again at the next open
        conn.execute("UPDATE questions SET content_html = ?, updated_at = ? WHERE id = ?",
                     {text, now_iso(), id});
        ++cleaned;
      }
      if (!conn.query_one("SELECT 1 FROM questions WHERE content_html LIKE '%<w:%' LIMIT 1")) {
        conn.execute("PRAGMA user_version = " + std::to_string(kContentCleanStamp));
      }
      conn.commit();
    } catch (...) {
      // Nothing half-done may reach the caller's first transaction.
      try {
        conn.rollback();
      } catch (...) {
      }
      return;
    }
    if (cleaned > 0) pkg_log()->info("migrate: cleaned {} questions with dirty content_html", cleaned);
  } catch (...) {
    // The clean-up never fails an open.
  }
}

}  // namespace larkspan::db
