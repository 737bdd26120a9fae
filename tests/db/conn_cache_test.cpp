#include "larkspan/db/conn_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/snapshots.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

void make_db(const fs::path& path, const std::string& value) {
  Connection c = detail::connect_wal(path);
  c.execute("CREATE TABLE IF NOT EXISTS t (v TEXT)");
  c.execute("DELETE FROM t");
  c.execute("INSERT INTO t VALUES (?)", {Value(value)});
  c.commit();
}

// A mark that only the connection it was set on carries (a temporary table),
// to tell a cached connection from a newly opened one.
void mark(ConnectionLease& lease) { lease->execute("CREATE TEMP TABLE IF NOT EXISTS cache_mark (x)"); }
bool marked(ConnectionLease& lease) {
  return lease->query_one("SELECT 1 FROM temp.sqlite_master WHERE name = 'cache_mark'").has_value();
}

std::string value_through_lease(const fs::path& path, LeaseOptions options = {}) {
  ConnectionLease lease = detail::lease_conn(path, options);
  auto v = lease->query_value("SELECT v FROM t");
  return v ? v->as_text() : "";
}

TEST(ConnectionLease, ReusesAnIdleConnectionAndNeverLendsALentOne) {
  test::TempDir dir;
  const fs::path path = dir.path() / "a.db";
  make_db(path, "one");
  {
    ConnectionLease lease = detail::lease_conn(path);
    mark(lease);
    EXPECT_EQ(lease->query_value("PRAGMA journal_mode")->as_text(), "wal");
    EXPECT_EQ(lease->busy_wait(), std::chrono::milliseconds(5000));
    EXPECT_EQ(lease->query_value("PRAGMA foreign_keys")->as_int(), 1);
  }
  {
    ConnectionLease again = detail::lease_conn(path);
    EXPECT_TRUE(marked(again));
    // A second lease while the first is held never shares its transaction.
    ConnectionLease nested = detail::lease_conn(path);
    EXPECT_FALSE(marked(nested));
  }
  ConnectionLease normal = detail::lease_conn(path, {.create = true, .synchronous_normal = true});
  EXPECT_EQ(normal->query_value("PRAGMA synchronous")->as_int(), 1);
}

// Threads share the cache but never a connection: writers on eight threads
// each hold their own while they write, and every write lands.
TEST(ConnectionLease, ThreadsNeverShareALentConnection) {
  test::TempDir dir;
  const fs::path path = dir.path() / "a.db";
  make_db(path, "start");
  std::mutex mu;
  std::set<sqlite3*> lent_now;
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ConnectionLease lease = detail::lease_conn(path, {.create = true, .synchronous_normal = true});
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!lent_now.insert(lease->handle()).second) ++shared;
        }
        lease->execute("INSERT INTO t VALUES (?)", {Value("t" + std::to_string(t))});
        lease->commit();
        std::lock_guard<std::mutex> lock(mu);
        lent_now.erase(lease->handle());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  Connection check = detail::connect_wal(path);
  EXPECT_EQ(check.query_value("SELECT COUNT(*) FROM t")->as_int(), 1 + 8 * 50);
}

// The basket's own writes (items, images, snapshots) are no reason to open
// the file again.
TEST(ConnectionLease, BorrowersOwnCommitsKeepTheConnectionCached) {
  test::TempDir dir;
  const fs::path path = dir.path() / "basket.stl";
  create_basket_db(path);
  const std::string bank = (dir.path() / "bank.lqbx").string();
  { ConnectionLease lease = detail::basket_conn(path); mark(lease); }
  for (int i = 0; i < 40; ++i) {
    const std::string qid = "q" + std::to_string(i);
    add_basket_item(path, qid, bank, "choice", "<w:p>" + std::string(8000, 'x') + qid + "</w:p>");
    add_basket_media_batch(path, qid, {{"rId5", "a.png", std::string(5000, 'p') + qid}}, bank);
    create_basket_snapshot(path, std::string("自动"), "auto");
    ConnectionLease lease = detail::basket_conn(path);
    EXPECT_TRUE(marked(lease)) << "opened again after add " << i;
  }
  // A write big enough for the automatic checkpoint changes the file itself;
  // that too is the connection's own doing.
  const auto size_before = fs::file_size(path);
  {
    ConnectionLease lease = detail::basket_conn(path);
    lease->execute("CREATE TABLE IF NOT EXISTS filler (b BLOB)");
    lease->execute("INSERT INTO filler VALUES (?)", {Blob{std::string(6 * 1024 * 1024, 'f')}});
    lease->commit();
  }
  EXPECT_GT(fs::file_size(path), size_before) << "no checkpoint happened";
  ConnectionLease lease = detail::basket_conn(path);
  EXPECT_TRUE(marked(lease)) << "opened again after its own checkpoint";
}

TEST(ConnectionLease, TransactionLeftOpenIsRolledBackWhenTheLeaseEnds) {
  test::TempDir dir;
  const fs::path path = dir.path() / "a.db";
  make_db(path, "kept");
  {
    ConnectionLease lease = detail::lease_conn(path);
    lease->execute("UPDATE t SET v = 'lost'");
    ASSERT_TRUE(lease->in_transaction());
  }
  {
    ConnectionLease lease = detail::lease_conn(path);
    EXPECT_FALSE(lease->in_transaction());
    EXPECT_EQ(lease->query_value("SELECT v FROM t")->as_text(), "kept");
  }
  // The write lock went with the rollback: another connection can write.
  Connection other = detail::connect_wal(path);
  other.execute("UPDATE t SET v = 'other'");
  other.commit();
  EXPECT_EQ(value_through_lease(path), "other");
}

TEST(ConnectionLease, BorrowerThatClosesTheConnectionGetsANewOneNextTime) {
  test::TempDir dir;
  const fs::path path = dir.path() / "a.db";
  make_db(path, "v");
  {
    ConnectionLease lease = detail::lease_conn(path);
    lease->close();
  }
  EXPECT_EQ(value_through_lease(path), "v");
}

// Every way a file can change behind a cached connection: the lease must show
// the file as it now is, never the one the cached connection had opened.
TEST(ConnectionLease, FileChangedBehindTheCacheIsOpenedAfresh) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"replaced by rename",
       [](const fs::path& p) {
         const fs::path other = p.parent_path() / "other.db";
         make_db(other, "new");
         fs::rename(other, p);
         fs::remove(fs::path(p.string() + "-wal"));
         fs::remove(fs::path(p.string() + "-shm"));
       }},
      {"restored from its backup",
       [](const fs::path& p) {
         make_db(p, "new");
         ASSERT_TRUE(backup_db(p));
         make_db(p, "newer");
         ASSERT_TRUE(restore_backup(p));
       }},
      {"deleted and made again",
       [](const fs::path& p) {
         fs::remove(p);
         fs::remove(fs::path(p.string() + "-wal"));
         fs::remove(fs::path(p.string() + "-shm"));
         make_db(p, "new");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path path = dir.path() / "a.db";
    make_db(path, "old");
    ASSERT_EQ(value_through_lease(path), "old");
    c.change(path);
    EXPECT_EQ(value_through_lease(path), "new");
    // And it keeps working as a cached connection afterwards.
    {
      ConnectionLease lease = detail::lease_conn(path);
      lease->execute("UPDATE t SET v = 'written'");
      lease->commit();
    }
    Connection fresh = detail::connect_wal(path);
    EXPECT_EQ(fresh.query_value("SELECT v FROM t")->as_text(), "written");
  }
}

TEST(ConnectionLease, DeletedFileIsNotServed) {
  test::TempDir dir;
  const fs::path path = dir.path() / "gone.lqbx";
  create_question_db(path);
  { ConnectionLease lease = detail::lease_conn(path, {.create = false}); }
  fs::remove(path);
  EXPECT_THROW(detail::lease_conn(path, {.create = false}), FileNotFoundError);
  EXPECT_FALSE(fs::exists(path));
  // A creating lease makes a new, upgraded bank in its place.
  ConnectionLease lease = detail::lease_conn(path);
  EXPECT_TRUE(lease->query_one("SELECT 1 FROM sqlite_master WHERE name = 'questions'"));
}

TEST(ConnectionLease, ChangeByAnotherConnectionRunsTheUpgradeCheckAgain) {
  test::TempDir dir;
  const fs::path path = dir.path() / "bank.lqbx";
  create_question_db(path);
  { ConnectionLease lease = detail::lease_conn(path); }
  {
    // Another writer stores display text with markup left in it; the next
    // open of the bank cleans it, and so must the next lease.
    Connection other = detail::connect_wal(path);
    other.execute(
        "INSERT INTO questions (id, hash, content_html, content_opc, created_at, updated_at) VALUES "
        "('q1', 'h1', '<w:p>x</w:p>', '<w:p><w:r><w:t>干净</w:t></w:r></w:p>', 'now', 'now')");
    other.execute("PRAGMA user_version = 0");
    other.commit();
  }
  ConnectionLease lease = detail::lease_conn(path);
  EXPECT_EQ(lease->query_value("SELECT content_html FROM questions WHERE id = 'q1'")->as_text(), "干净");
}

}  // namespace
}  // namespace larkspan::db
