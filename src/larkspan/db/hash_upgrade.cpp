/*
 * Replaces content hashes of an earlier form with the current one, a bounded number of question
 * rows per call. schedule_hash_upgrade only checks the bank and passes its path on;
 * hash_upgrade_step does the work in one immediate transaction, walking the rows by rowid from the
 * recorded point. Renewed hashes and the new point are committed together, so a step that is
 * dropped can simply be repeated. bank_upgrades and bank_upgrade_progress carry the state between
 * steps and connections, and the returned state tells the caller whether more is left.
 */
#include "larkspan/db/hash_upgrade.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/db/bank_migrations.h"
#include "larkspan/db/content_hash.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/store.h"

namespace larkspan::db::detail {

namespace {

std::shared_ptr<spdlog::logger> pkg_log() { return logging::get_logger("larkspan"); }

// Thrown to leave both loops of a step at once; unwinding then passes tx without a commit.
struct Stopped : std::exception {};

bool has_table(Connection& conn, const char* name) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).has_value();
}

// The table is looked for first, since selecting from a missing one is an error in SQLite.
bool noted(Connection& conn) {
  return has_table(conn, "bank_upgrades") &&
         conn.query_one("SELECT 1 FROM bank_upgrades WHERE name = ?", {kHashUpgrade}).has_value();
}

bool busy_error(const Error& e, Connection& conn) {
  // The mask reduces an extended code to its primary one: SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
  // SQLITE_BUSY. The message is tested as well because the handler runs after unwinding, when the
  // connection's last code may belong to a later call.
  const int code = sqlite3_errcode(conn.handle()) & 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED || std::string_view(e.what()).find("locked") != std::string_view::npos;
}

// The busy time-out is 0 while the step runs: it takes the lock or leaves.
class NotWaiting {
 public:
  // The old time-out is saved in the initialiser, before the body sets it to zero, so the
  // destructor can put it back on every way out.
  explicit NotWaiting(Connection& conn) : conn_(conn), timeout_(conn.busy_wait()) {
    conn_.set_busy_wait(std::chrono::milliseconds(0));
  }
  NotWaiting(const NotWaiting&) = delete;
  NotWaiting& operator=(const NotWaiting&) = delete;
  ~NotWaiting() { conn_.set_busy_wait(timeout_); }

 private:
  Connection& conn_;
  std::chrono::milliseconds timeout_;
};

// The current form of a row's hash when it holds an earlier form of its
// stem's or of its three fragments' hash; no value otherwise.
std::optional<std::string> renewed_hash(const std::string& stored, const std::string& stem, const std::string& answer,
                                        const std::string& analysis) {
  auto renew = [&](const std::string& source) -> std::optional<std::string> {
    const ContentHashForms forms = content_hash_forms(source);
    if (stored == forms.current) return std::nullopt;
    for (const std::string& earlier : forms.earlier())
      if (earlier == stored) return forms.current;
    return std::nullopt;
  };
  if (auto h = renew(stem)) return h;
  // With both fragments empty the joined text equals the stem, which has just been tried.
  if (answer.empty() && analysis.empty()) return std::nullopt;
  return renew(stem + answer + analysis);
}

}  // namespace

// The names are spelled out here and must match kPositionsUpgrade and kHashUpgrade, or noted()
// would not find the entry. OR IGNORE keeps rows that already exist, so running it again changes
// nothing.
const char* const kHashUpgradeDoneDdl =
    "CREATE TABLE IF NOT EXISTS bank_upgrades (name TEXT PRIMARY KEY, done_at TEXT NOT NULL);"
    "INSERT OR IGNORE INTO bank_upgrades (name, done_at) VALUES ('content_hash_positions', 'new bank');"
    "INSERT OR IGNORE INTO bank_upgrades (name, done_at) VALUES ('content_hash_readable_text', 'new bank');";

bool hash_upgrade_pending(Connection& conn) {
  try {
    if (!has_table(conn, "questions") || noted(conn)) return false;
    // A bank without questions has nothing to renew and is not pending, even though no entry says
    // the upgrade is done.
    return conn.query_one("SELECT 1 FROM questions LIMIT 1").has_value();
  } catch (const Error&) {
    return false;
  }
}

void schedule_hash_upgrade(Connection& conn, const std::filesystem::path& db_path) {
  try {
    // The step has to write, so a read-only bank is not handed over.
    if (hash_upgrade_pending(conn) && sqlite3_db_readonly(conn.handle(), "main") != 1) schedule_search_fill(db_path);
  } catch (const std::exception&) {
  }
}

HashUpgradeStep hash_upgrade_step(Connection& conn, const SearchFillTiming& timing, const std::atomic<bool>& stop) {
  HashUpgradeStep step;
  try {
    // The step needs a transaction of its own, so a connection already inside one is left alone.
    // This and the other early returns report idle with finished false.
    if (conn.in_transaction() || sqlite3_db_readonly(conn.handle(), "main") == 1) return step;
    if (!hash_upgrade_pending(conn)) return step;
    // A bank of a later program keeps its hashes as that program made them.
    if (has_table(conn, "bank_meta")) {
      auto v = conn.query_value("SELECT value FROM bank_meta WHERE key = 'bank_version'");
      // Compared as version tuples, because as text "1.10" would sort before "1.9".
      if (v && !v->is_null() && detail::version_tuple(v->as_text()) > detail::version_tuple(kVersion)) return step;
    }
    // Declared before tx and so destroyed after it: the zero time-out lasts until the transaction
    // has ended.
    NotWaiting not_waiting(conn);
    Transaction tx(conn, Transaction::Mode::Immediate);
    // Asked again now that the write lock is held; the first answer could have gone stale before
    // that.
    if (noted(conn)) return step;  // another connection finished meanwhile
    conn.execute("CREATE TABLE IF NOT EXISTS bank_upgrades (name TEXT PRIMARY KEY, done_at TEXT NOT NULL)");
    conn.execute("CREATE TABLE IF NOT EXISTS bank_upgrade_progress (name TEXT PRIMARY KEY, through INTEGER NOT NULL)");
    // Starts at the lowest integer because SQLite rowids may be zero or negative.
    int64_t through = std::numeric_limits<int64_t>::min();
    if (auto v = conn.query_value("SELECT through FROM bank_upgrade_progress WHERE name = ?", {kHashUpgrade}))
      through = v->as_int();
    const auto began = std::chrono::steady_clock::now();
    const int64_t limit = std::max<int64_t>(1, timing.rows);
    auto text = [](const Row& r, size_t i) { return r.at(i).is_null() ? std::string() : r.at(i).as_text(); };
    int64_t taken = 0;
    bool exhausted = false;
    // Time is checked between pages and not before the first, so even a zero budget makes
    // progress. A limit of 500 is read as pages of 200, 200 and 100.
    while (taken < limit && !(taken > 0 && std::chrono::steady_clock::now() - began >= timing.budget)) {
      const int64_t page = std::min<int64_t>(200, limit - taken);
      std::vector<Row> rows = conn.query(
          "SELECT rowid, hash, content_opc, answer_opc, analysis_opc FROM questions WHERE rowid > ? "
          "ORDER BY rowid LIMIT ?",
          {through, page});
      for (const Row& r : rows) {
        // Checked for each row, so a stop request does not wait for the page to end; the whole
        // step's work is given up.
        if (stop) throw Stopped();
        // Moves on for unchanged rows too, so the next step does not read them again.
        through = r.at(0).as_int();
        ++taken;
        if (auto h = renewed_hash(text(r, 1), text(r, 2), text(r, 3), text(r, 4)))
          step.renewed += conn.execute("UPDATE OR IGNORE questions SET hash = ? WHERE rowid = ?", {*h, through});
      }
      // A short page means no rows are left. With 400 rows and a limit of 400 both pages are full,
      // so it is the next step that reads none and finishes.
      if (static_cast<int64_t>(rows.size()) < page) {
        exhausted = true;
        break;
      }
    }
    if (exhausted) {
      // The done notes and the removal of the progress row share the transaction with the last
      // hashes, so the upgrade cannot be noted done without them.
      for (const char* name : {kPositionsUpgrade, kHashUpgrade})
        conn.execute("INSERT OR IGNORE INTO bank_upgrades (name, done_at) VALUES (?, ?)", {name, now_iso()});
      conn.execute("DELETE FROM bank_upgrade_progress WHERE name = ?", {kHashUpgrade});
    } else {
      conn.execute("INSERT OR REPLACE INTO bank_upgrade_progress (name, through) VALUES (?, ?)", {kHashUpgrade, through});
    }
    tx.commit();
    // Set after the commit, so a failed commit is not reported as finished.
    step.finished = exhausted;
    step.state = exhausted ? HashUpgradeStep::State::idle : HashUpgradeStep::State::more;
    if (exhausted) pkg_log()->info("bank upgraded: content hashes brought up to date in the background");
    return step;
  } catch (const Stopped&) {
    // A fresh result, because the renewed count in `step` refers to changes that were not
    // committed.
    return HashUpgradeStep{};
  } catch (const Error& e) {
    if (!busy_error(e, conn)) throw;
    HashUpgradeStep later;
    later.state = HashUpgradeStep::State::later;
    return later;
  }
}

}  // namespace larkspan::db::detail
