#include "larkspan/db/connection.h"

#include <gtest/gtest.h>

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
