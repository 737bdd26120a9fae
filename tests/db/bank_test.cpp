#include "larkspan/db/bank.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/media.h"
#include "larkspan/db/question_query.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

NewQuestion stem(const std::string& text) {
  NewQuestion q;
  q.content_opc = "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
  return q;
}

bool has_table(Connection& conn, const std::string& name) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).has_value();
}

TEST(BankHandle, StoreCallsThroughOneHandleShareItsConnection) {
  test::TempDir dir;
  const fs::path path = dir.path() / "a.lqbx";
  create_question_db(path);
  add_question(path, stem("一"));

  Bank bank(path);
  // A temporary table exists on one connection only: the calls below see it
  // through the handle, so they ran on the connection that made it.
  bank.conn().execute("CREATE TEMP TABLE handle_mark (x)");
  Connection* first = &bank.conn();
  Json page = list_questions(bank);
  ASSERT_EQ(page["total"], 1);
  add_question(bank, stem("二"));
  EXPECT_EQ(get_questions_media_names(bank, {page["items"][0]["id"].get<std::string>()}).size(), 0u);
  EXPECT_EQ(&bank.conn(), first);
  EXPECT_TRUE(bank.conn().query_one("SELECT 1 FROM temp.sqlite_master WHERE name = 'handle_mark'").has_value());
  EXPECT_FALSE(bank.conn().in_transaction()) << "each call ends its own transaction";
  EXPECT_EQ(list_questions(bank)["total"], 2);
}

TEST(BankHandle, OpensAtFirstUseOnly) {
  test::TempDir dir;
  struct Case {
    const char* name;
    Bank::Open open;
  } cases[] = {{"create", Bank::Open::create}, {"existing", Bank::Open::existing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name / "x.lqbx";
    {
      Bank unused(path, c.open);
      Basket unused_basket(dir.path() / c.name / "x.stl");
      Bank own = Bank::uncached(path, c.open);
    }
    EXPECT_FALSE(fs::exists(path.parent_path())) << "a handle never used creates nothing";
  }
  // The open's own errors come at the first use, with its message.
  const fs::path missing = dir.path() / "none.lqbx";
  Bank bank(missing, Bank::Open::existing);
  try {
    bank.conn();
    FAIL() << "no error for a missing bank";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "数据库文件不存在: " + missing.string());
  }
  EXPECT_FALSE(fs::exists(missing));
  Bank created(missing);
  EXPECT_TRUE(has_table(created.conn(), "questions")) << "a created bank gets its schema";
}

TEST(BankHandle, UncachedHandleLeavesNoLogBehind) {
  // A file written through a connection of its own is whole once the handle
  // goes: a plain copy of it holds everything.
  test::TempDir dir;
  const fs::path path = dir.path() / "export.lqbx";
  {
    Bank bank = Bank::uncached(path);
    create_question_db(bank, std::string("导出"));
    set_bank_meta(bank, "export_note", "备注");
  }
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  const fs::path copy = dir.path() / "copy.lqbx";
  fs::copy_file(path, copy);
  EXPECT_EQ(get_bank_meta(copy)["export_note"], "备注");
}

TEST(BankHandle, FailedCallLeavesNothingForTheNextCallToCommit) {
  test::TempDir dir;
  const fs::path path = dir.path() / "a.lqbx";
  create_question_db(path);
  Bank bank(path);
  Connection& conn = bank.conn();
  {
    // A writer that fails after its first statement, leaving the implicit
    // transaction open, as a store function could.
    EXPECT_THROW(
        {
          RollbackOnThrow guard(conn);
          conn.execute("INSERT INTO bank_meta (key, value) VALUES ('half', 'written')");
          throw std::runtime_error("failed half-way");
        },
        std::runtime_error);
  }
  EXPECT_FALSE(conn.in_transaction());
  set_bank_meta(bank, "next", "call");  // commits its own write only
  EXPECT_FALSE(get_bank_meta(path).contains("half"));
  EXPECT_EQ(get_bank_meta(path)["next"], "call");

  // A transaction the caller opened before is the caller's: left open.
  conn.execute("INSERT INTO bank_meta (key, value) VALUES ('caller', 'own')");
  EXPECT_THROW(
      {
        RollbackOnThrow guard(conn);
        throw std::runtime_error("inner failure");
      },
      std::runtime_error);
  EXPECT_TRUE(conn.in_transaction());
  conn.commit();
  EXPECT_EQ(get_bank_meta(path)["caller"], "own");
}

TEST(BankHandle, FileChangedByAnotherWriterIsCheckedAgainOnANewConnection) {
  // The first handle's open records the checked state of the file; another
  // writer then takes away a table the upgrade restores. A second handle,
  // opened while the first holds its connection (so it gets a new one), must
  // not take the file for checked.
  test::TempDir dir;
  const fs::path path = dir.path() / "a.lqbx";
  create_question_db(path);
  Bank first(path);
  ASSERT_TRUE(has_table(first.conn(), "question_media"));
  {
    Connection other = detail::connect_wal(path);
    other.execute("DROP TABLE question_media");
    other.execute("UPDATE bank_meta SET value = '0.1.0' WHERE key = 'bank_version'");
    other.commit();
  }
  Bank second(path);
  EXPECT_NE(&second.conn(), &first.conn());
  EXPECT_TRUE(has_table(second.conn(), "question_media"));
}

TEST(BasketHandle, BasketCallsShareOneConnection) {
  test::TempDir dir;
  const fs::path path = dir.path() / "b.stl";
  Basket basket(path);
  create_basket_db(basket);
  basket.conn().execute("CREATE TEMP TABLE handle_mark (x)");
  Json item = add_basket_item(basket, "q1", (dir.path() / "a.lqbx").string());
  ASSERT_TRUE(item.contains("id"));
  EXPECT_TRUE(update_basket_item_score(basket, item["id"].get<std::string>(), 5.0));
  EXPECT_EQ(list_basket_items(basket).size(), 1u);
  EXPECT_TRUE(basket.conn().query_one("SELECT 1 FROM temp.sqlite_master WHERE name = 'handle_mark'").has_value());
  EXPECT_EQ(basket.conn().query_value("PRAGMA synchronous")->as_int(), 1) << "NORMAL";
  EXPECT_EQ(list_basket_items(path)[0]["score"], 5.0);
}

}  // namespace
}  // namespace larkspan::db
