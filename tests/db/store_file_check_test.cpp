#include "larkspan/db/store_file_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

// The tables found in a file are kept between checks; each way a file can
// become another kind of file at the same path must be seen by the next check.
TEST(StoreFileCheck, KeptTablesFollowTheFileAtThePath) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "a.lqbx";
  create_question_db(bank);
  const fs::path basket = dir.path() / "b.db";
  create_basket_db(basket);

  EXPECT_NO_THROW(check_store_file(bank, StoreKind::bank));
  EXPECT_NO_THROW(check_store_file(bank, StoreKind::bank));  // from what was kept
  EXPECT_THROW(check_store_file(bank, StoreKind::basket), ValueError);

  // A basket file put in the bank's place (a rename keeps its times).
  fs::rename(basket, bank);
  EXPECT_THROW(check_store_file(bank, StoreKind::bank), ValueError);
  EXPECT_NO_THROW(check_store_file(bank, StoreKind::basket));

  // A database with no tables yet passes as either kind; once a program makes
  // the basket table in it (through its write-ahead log, the main file
  // unchanged), it is a basket.
  const fs::path blank = dir.path() / "c.lqbx";
  auto c = detail::connect_wal(blank);
  ASSERT_GT(fs::file_size(blank), 0u);
  EXPECT_NO_THROW(check_store_file(blank, StoreKind::bank));
  EXPECT_NO_THROW(check_store_file(blank, StoreKind::basket));
  c.execute("CREATE TABLE basket_items (x)");
  c.commit();
  EXPECT_THROW(check_store_file(blank, StoreKind::bank), ValueError);

  // Text written over a checked bank.
  const fs::path other = dir.path() / "d.lqbx";
  create_question_db(other);
  EXPECT_NO_THROW(check_store_file(other, StoreKind::bank));
  std::ofstream(other, std::ios::binary | std::ios::trunc) << "not a database at all, just some words";
  EXPECT_THROW(check_store_file(other, StoreKind::bank), ValueError);
}

}  // namespace
}  // namespace larkspan::db
