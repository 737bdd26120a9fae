#include "larkspan/db/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "larkspan/common/errors.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

TEST(Connection, ImplicitTransactionRollsBackOnClose) {
  test::TempDir dir;
  auto path = dir.path() / "t.db";
  {
    auto c = Connection::open_raw(path);
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, data BLOB)");
    c.execute("INSERT INTO t (name) VALUES (?)", {"kept"});
    EXPECT_TRUE(c.in_transaction());
    c.commit();
    c.execute("INSERT INTO t (name) VALUES (?)", {"lost"});
  }
  auto c = Connection::open_raw(path);
  auto rows = c.query("SELECT name FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"].as_text(), "kept");
}

// Statements are kept for the next use of their text: a reused one must see
// the current rows, schema and parameters, fail like a new one and hold no
// lock between uses.
TEST(Connection, ReusedStatementsSeeCurrentRowsSchemaAndParameters) {
  test::TempDir dir;
  const auto path = dir.path() / "t.db";
  auto c = Connection::open_raw(path);
  c.execute("PRAGMA journal_mode=WAL");
  c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
  const std::string insert = "INSERT INTO t (name) VALUES (?)";
  const std::string select = "SELECT * FROM t WHERE name <> ? ORDER BY id";
  c.execute(insert, {std::string("甲")});
  c.execute(insert, {std::string("乙")});
  c.commit();
  EXPECT_EQ(c.query(select, {"甲"}).size(), 1u);
  EXPECT_EQ(c.query(select, {"无"}).size(), 2u);  // the new parameter, not the old one

  // A failing use is an error like the first, and the text still works after it.
  EXPECT_THROW(c.execute(insert, {std::string("甲")}), IntegrityError);
  c.rollback();
  EXPECT_EQ(c.execute(insert, {std::string("丙")}), 1);
  c.commit();

  // A changed schema shows in a reused statement's columns.
  c.execute("ALTER TABLE t ADD COLUMN note TEXT DEFAULT '注'");
  auto rows = c.query(select, {"无"});
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[0]["note"].as_text(), "注");

  // Between uses no read is held open: another connection can reset the log.
  auto other = Connection::open_raw(path);
  other.execute("PRAGMA busy_timeout=1000");
  auto ckpt = other.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(ckpt);
  EXPECT_EQ(ckpt->at(0).as_int(), 0) << "checkpoint blocked by a kept statement";
}

// A lock that another connection holds is waited for as long as the
// connection's wait, however it polls; a wait of 0 fails at once; the wait
// goes with the connection when it is moved.
TEST(Connection, ALockHeldElsewhereIsWaitedForItsWaitAndNoLonger) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  test::TempDir dir;
  const auto path = dir.path() / "t.db";
  auto holder = Connection::open_raw(path);
  holder.execute("PRAGMA journal_mode=WAL");
  holder.execute("CREATE TABLE t (x)");
  for (BusyPoll poll : {BusyPoll::Backoff, BusyPoll::Eager}) {
    set_busy_poll(poll);
    auto waiter = Connection::open_raw(path);
    EXPECT_EQ(waiter.busy_wait(), kDefaultBusyWait);
    holder.begin_immediate();
    // Let go of while the other waits: it gets the lock.
    std::thread release([&] {
      std::this_thread::sleep_for(300ms);
      holder.rollback();
    });
    auto t0 = Clock::now();
    EXPECT_NO_THROW(waiter.begin_immediate());
    EXPECT_GE(Clock::now() - t0, 250ms);
    release.join();
    waiter.rollback();
    // Held past the wait: "database is locked" once the wait has passed.
    holder.begin_immediate();
    Connection moved = std::move(waiter);
    moved.set_busy_wait(400ms);
    Connection again = std::move(moved);
    EXPECT_EQ(again.busy_wait(), 400ms);
    t0 = Clock::now();
    try {
      again.begin_immediate();
      ADD_FAILURE() << "took a held lock";
    } catch (const DatabaseError& e) {
      EXPECT_TRUE(is_database_busy(e)) << e.what();
    }
    EXPECT_GE(Clock::now() - t0, 350ms);
    again.set_busy_wait(0ms);
    t0 = Clock::now();
    EXPECT_THROW(again.begin_immediate(), DatabaseError);
    EXPECT_LT(Clock::now() - t0, 2s) << "no wait (the default would wait 5 s)";
    holder.rollback();
  }
  set_busy_poll(BusyPoll::Backoff);
}

TEST(Connection, ValuesRoundTripAndConstraintsAreIntegrityErrors) {
  test::TempDir dir;
  auto c = Connection::open_raw(dir.path() / "t.db");
  c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, r REAL, data BLOB)");
  c.execute("INSERT INTO t (name, r, data) VALUES (?, ?, ?)",
            {"名", 2.5, Blob{std::string("\0\x01", 2)}});
  auto row = c.query_one("SELECT * FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["name"].as_text(), "名");
  EXPECT_DOUBLE_EQ((*row)["r"].as_double(), 2.5);
  ASSERT_NE((*row)["data"].blob(), nullptr);
  EXPECT_EQ((*row)["data"].blob()->bytes.size(), 2u);
  try {
    c.execute("INSERT INTO t (name) VALUES (?)", {"名"});
    FAIL() << "expected IntegrityError";
  } catch (const IntegrityError& e) {
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.name");
  }
  EXPECT_THROW(c.query("SELECT nope FROM t"), DatabaseError);
}

TEST(Transaction, GuardRollsBackUnlessCommitted) {
  test::TempDir dir;
  auto c = Connection::open_raw(dir.path() / "t.db");
  c.execute("CREATE TABLE t (x)");
  {
    Transaction tx(c);
    c.execute("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM t")->as_int(), 0);
  {
    Transaction tx(c);
    c.execute("INSERT INTO t VALUES (1)");
    tx.commit();
  }
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM t")->as_int(), 1);
}

}  // namespace
}  // namespace larkspan::db
