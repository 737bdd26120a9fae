/*
 * Exercises the listing, registering and deleting of bank files on real files in a temporary
 * folder. The fixture makes three banks, and the listing order comes from each bank's
 * last_opened_at value together with the bank_order setting kept in a separate config database.
 * Changes are often made through one call and checked through another, so a written value must
 * have reached the file to be seen.
 */
#include "larkspan/db/bank_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/settings.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

class BankLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // C was opened after B, and A has no opening time, so the default order is C, B, A. The
    // capital extension of the third file checks that it is matched without regard to case.
    make("b.lqbx", "B库", "2026-12-20T08:00:00+00:00");
    make("A.lqbx", "A库", "");
    make("c.LQBX", "C库", "2026-12-21T08:00:00+00:00");
  }
  fs::path make(const std::string& file, const std::string& name, const std::string& opened) {
    fs::path p = banks / file;
    create_question_db(p, name);
    if (!opened.empty()) set_bank_meta(p, "last_opened_at", opened);
    return p;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : scan_banks(banks, cfg)) out.push_back(e["name"]);
    return out;
  }
  void order(const std::string& json) { set_setting("bank_order", json, cfg); }
  std::string path_of(const std::string& file) { return (banks / file).string(); }

  // Declared before banks and cfg because both are built from its path, and members are
  // initialised in the order of declaration.
  test::TempDir dir;
  fs::path banks = dir.path() / "banks";
  fs::path cfg = dir.path() / "config" / "user_config.db";
};

TEST_F(BankLibrary, ListsByLastOpeningThenTheUsersOrder) {
  EXPECT_EQ(names(), (std::vector<std::string>{"C库", "B库", "A库"}));
  order("[\"" + path_of("A.lqbx") + "\", \"" + path_of("c.LQBX") + "\"]");
  // The two named banks come in the given order; B, which the setting does not name, follows them.
  EXPECT_EQ(names(), (std::vector<std::string>{"A库", "C库", "B库"}));
  // Repeats, unknown paths and non-text elements are skipped.
  order("[\"" + path_of("b.lqbx") + "\", 3, null, true, \"/no/such.lqbx\", \"" + path_of("b.lqbx") + "\"]");
  EXPECT_EQ(names(), (std::vector<std::string>{"B库", "C库", "A库"}));
}

TEST_F(BankLibrary, UnusableOrderKeepsTheLastOpenedOrder) {
  const std::string a = path_of("A.lqbx");
  // A nested array spoils the whole list, even with a valid path before it, whereas a number or
  // null is merely skipped.
  for (const std::string& bad : {std::string("not json"), std::string("{\"a\": 1}"), std::string("[]"),
                                 std::string("[\"") + a + "\", [1]]", std::string("")}) {
    order(bad);
    EXPECT_EQ(names(), (std::vector<std::string>{"C库", "B库", "A库"})) << bad;
  }
}

TEST_F(BankLibrary, EntriesFallBackAndUnreadableFilesAreLeftOut) {
  auto p = banks / "noname.lqbx";
  create_question_db(p);
  set_bank_meta(p, "question_count", "12");
  set_bank_meta(p, "is_pinned", "x");  // a value from elsewhere counts as 0
  test::write_file(banks / "broken.lqbx", std::string(4096, 'z'));
  test::write_file(banks / "notes.txt", "x");
  auto list = scan_banks(banks, cfg);
  ASSERT_EQ(list.size(), 4u);
  // Neither noname nor A has an opening time, so the two share the last places and the test
  // accepts either order.
  const Json& e = list.back().at("name") == "noname" ? list.back() : list[2];
  EXPECT_EQ(e["name"], "noname");
  EXPECT_EQ(e["subject"], "");
  EXPECT_EQ(e["question_count"], 12);
  EXPECT_EQ(e["is_pinned"], 0);
  EXPECT_EQ(e["path"], p.string());
  EXPECT_EQ(e.size(), 8u);
  EXPECT_TRUE(scan_banks(dir.path() / "no-folder", cfg).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "no-folder"));
}

TEST_F(BankLibrary, RegisterAndUpdate) {
  auto p = banks / "b.lqbx";
  // Registering does not count as opening: last_opened_at comes back with the fixture's value.
  Json r = register_bank(p, "改名", std::string("数学"), true);
  EXPECT_EQ(r, (Json{{"path", p.string()}, {"name", "改名"}, {"subject", "数学"}, {"is_pinned", 1},
                     {"last_opened_at", "2026-12-20T08:00:00+00:00"}}));
  // A false flag never unpins, an empty subject keeps the stored one.
  r = register_bank(p, "改名2", std::string(""), false);
  EXPECT_EQ(r["is_pinned"], 1);
  EXPECT_EQ(r["subject"], "数学");
  auto u = update_bank_registry(p, Json{{"is_pinned", false}, {"subject", "物理"}, {"other", 1}});
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["is_pinned"], 0);
  EXPECT_EQ(get_bank_meta(p)["is_pinned"], "0");
  EXPECT_EQ((*u)["subject"], "物理");
  u = update_bank_registry(p, Json{{"name", nullptr}});
  EXPECT_EQ((*u)["name"], "");
  // Position 1 is B, since C was opened later.
  EXPECT_EQ(scan_banks(banks, cfg)[1]["name"], "b");  // empty name lists as the file name
  // A bad field fails the call before anything is written.
  EXPECT_THROW(update_bank_registry(p, Json{{"name", "不写"}, {"is_pinned", "yes"}}), ValueError);
  // The name in the failed call was valid, yet it was not stored: the empty name from the null
  // update above is still there.
  EXPECT_EQ(get_bank_meta(p)["name"], "");
  EXPECT_EQ(update_bank_registry(banks / "missing.lqbx", Json{{"name", "x"}}), std::nullopt);
  EXPECT_FALSE(fs::exists(banks / "missing.lqbx"));
  touch_bank(banks / "A.lqbx");
  EXPECT_EQ(names().front(), "A库");
}

TEST_F(BankLibrary, DeleteRemovesTheFileAndItsSideFiles) {
  auto p = banks / "b.lqbx";
  test::write_file(p.string() + "-wal", "w");
  test::write_file(p.string() + "-shm", "s");
  EXPECT_TRUE(delete_bank_file(p));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(p.string() + "-wal"));
  EXPECT_FALSE(fs::exists(p.string() + "-shm"));
  EXPECT_FALSE(delete_bank_file(p));
  EXPECT_TRUE(unregister_bank(banks / "A.lqbx"));
  EXPECT_FALSE(unregister_bank(banks / "A.lqbx"));
  // Only bank files are deleted.
  test::write_file(dir.path() / "keep.txt", "x");
  EXPECT_THROW(delete_bank_file(dir.path() / "keep.txt"), ValueError);
  EXPECT_TRUE(fs::exists(dir.path() / "keep.txt"));
}

}  // namespace
}  // namespace larkspan::db
