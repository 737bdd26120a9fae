/*
 * Drives basket snapshots through their whole life: create, list, fetch, restore, trim and delete.
 * The fixture gives each test a fresh store with two items, and the tests change that store
 * through the basket functions or, for states those calls are not used to produce, through direct
 * SQL. A snapshot holds items, configuration and settings as JSON text, so the checks compare
 * either that text or the live basket before and after a restore. Creation and restore meet only
 * in the stored row, which is why damaging its columns is enough to test failures.
 */
#include "larkspan/db/snapshots.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "larkspan/common/errors.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/exam_settings.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

// Wraps text in a single WordprocessingML paragraph. The text goes in as given, so a character
// such as < would become markup.
std::string frag(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

class Snapshots : public ::testing::Test {
 public:
  // The store must exist before items are added. The first item has a score of 5.0, which a later
  // check looks for in the stored text, and direct SQL finds the rows by the ids q1 and q2.
  void SetUp() override {
    create_basket_db(stl);
    a = add_basket_item(stl, "q1", "/b/a.lqbx", "单选题", frag("甲"), std::nullopt, std::nullopt, 5.0);
    b = add_basket_item(stl, "q2", "/b/a.lqbx", "填空题", frag("乙"));
  }
  // The result is either a snapshot summary or {"skipped": true}, so callers test for "skipped"
  // before using other keys.
  Json auto_snap() { return create_basket_snapshot(stl, std::string("自动"), "auto"); }
  // The result is dereferenced unchecked, so sql must yield an integer; SELECT COUNT(*) does so
  // even on an empty table.
  int64_t count_rows(const std::string& sql) {
    auto c = detail::get_conn(stl);
    return c.query_value(sql)->as_int();
  }
  // Must stay declared before stl, whose initializer calls dir.path(); members are initialized in
  // declaration order.
  test::TempDir dir;
  fs::path stl = dir.path() / "default.stl";
  Json a, b;
};

TEST_F(Snapshots, CreateWritesTheBasketStateInTheStoredForm) {
  save_basket_settings(stl, Json{{"title", "期中"}});
  create_exam_config(stl, "配置一");
  Json s = create_basket_snapshot(stl, std::string("第一版"));
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s.begin().key(), "id");
  EXPECT_EQ(s["snapshot_type"], "manual");
  EXPECT_EQ(s["question_count"], 2);
  auto row = get_basket_snapshot(stl, s["id"]);
  ASSERT_TRUE(row);
  const std::string items = (*row)["items_json"];
  EXPECT_NE(items.find("\"score\": 5.0"), std::string::npos) << items;
  EXPECT_NE(items.find("单选题"), std::string::npos);  // non-ASCII written as is
  // Pins the key order and the space after the colon, since the stored text is compared as text
  // elsewhere.
  EXPECT_EQ(items.rfind("[{\"id\": ", 0), 0u);
  // Only the saved key is stored; defaults are not written into the snapshot.
  EXPECT_EQ((*row)["settings_json"], "{\"title\": \"期中\"}");
  EXPECT_EQ(loads((*row)["config_json"].get<std::string>())["title"], "配置一");
  EXPECT_EQ(get_basket_snapshot(stl, "no-such-snapshot"), std::nullopt);
}

// The stored items text is the one-line form of the items' row maps, for
// every kind of stored value: texts needing escapes, NULLs, whole and
// fractional reals, integers and bytes.
TEST_F(Snapshots, ItemsTextIsTheJsonFormOfTheRowsWhateverTheyHold) {
  add_basket_item(stl, "q3", "/b/c.lqbx", std::nullopt, frag("引号\" 反斜杠\\ 换行\n 制表\t \x01 \x7f"),
                  std::string("答\r案"), std::nullopt, 2.5);
  {
    auto c = detail::get_conn(stl);
    // The explicit length 5 keeps the bytes after the embedded NUL; without it the string would
    // end after "b".
    c.execute("UPDATE basket_items SET analysis_opc = ? WHERE question_id = 'q2'", {Blob{std::string("b\0y\"t", 5)}});
    c.execute("UPDATE basket_items SET score = 7 WHERE question_id = 'q1'");  // an integer in a REAL column reads back 7.0
    c.execute("UPDATE basket_items SET sort_order = -3 WHERE question_id = 'q3'");
    c.commit();
  }
  Json s = create_basket_snapshot(stl, std::string("值"));
  Json listed = Json::array();
  for (auto& item : list_basket_items(stl)) listed.push_back(std::move(item));
  // The expected text is built separately from the listed rows, so a difference in escaping,
  // number form or key order shows up here.
  EXPECT_EQ((*get_basket_snapshot(stl, s["id"]))["items_json"], dumps_utf8(listed));
  EXPECT_EQ(s["question_count"], 3);
  // An empty basket stores an empty list.
  clear_basket(stl);
  Json empty = create_basket_snapshot(stl, std::string("空"));
  EXPECT_EQ((*get_basket_snapshot(stl, empty["id"]))["items_json"], "[]");
  EXPECT_EQ(empty["question_count"], 0);
}

TEST_F(Snapshots, AutomaticSnapshotsAreSkippedWhenItemsAreUnchanged) {
  struct Case {
    const char* what;
    // Takes the fixture as a parameter, so the captureless lambdas in the table can reach stl and
    // the items a and b.
    std::function<void(Snapshots&)> change;
    bool skipped;
  };
  // The rows run in order on one basket and build on each other: "still empty" is skipped only
  // because the row before it cleared the basket and stored that state.
  const Case cases[] = {
      {"nothing changed", [](Snapshots&) {}, true},
      {"only a setting changed", [](Snapshots& t) { save_basket_settings(t.stl, Json{{"title", "新"}}); }, true},
      {"only a configuration added", [](Snapshots& t) { create_exam_config(t.stl, "c"); }, true},
      {"an item moved", [](Snapshots& t) { reorder_basket(t.stl, {{t.a["id"], 9}}); }, false},
      {"a score changed", [](Snapshots& t) { update_basket_item_score(t.stl, t.b["id"], 1.5); }, false},
      {"an item added", [](Snapshots& t) { add_basket_item(t.stl, "q3", "/b/a.lqbx"); }, false},
      {"an item removed", [](Snapshots& t) { remove_basket_item(t.stl, t.a["id"]); }, false},
      {"the basket cleared", [](Snapshots& t) { clear_basket(t.stl); }, false},
      {"still empty", [](Snapshots&) {}, true},
  };
  // The first automatic snapshot follows a manual one of the same items.
  create_basket_snapshot(stl, std::string("手动"));
  for (const auto& c : cases) {
    c.change(*this);
    Json r = auto_snap();
    EXPECT_EQ(r.contains("skipped"), c.skipped) << c.what;
    if (c.skipped) {
      EXPECT_EQ(r, (Json{{"skipped", true}})) << c.what;
    }
  }
  // A manual snapshot is always written.
  EXPECT_FALSE(create_basket_snapshot(stl, std::string("手动2")).contains("skipped"));
  auto list = list_basket_snapshots(stl);
  // Two manual snapshots plus the five automatic ones whose cases expect no skip. The list is
  // newest first, so index 1 is the snapshot of the cleared basket.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0]["name"], "手动2");
  EXPECT_EQ(list[1]["question_count"], 0);
  EXPECT_FALSE(list[0].contains("items_json"));
}

TEST_F(Snapshots, OnlyTheNewestThirtyAutomaticSnapshotsRemain) {
  for (int i = 0; i < 3; ++i) create_basket_snapshot(stl, "手动" + std::to_string(i));
  std::string oldest_auto;
  for (int i = 0; i < 31; ++i) {
    // A new score each round keeps the snapshot from being skipped. At i = 5 the score is back at
    // the initial 5.0 held by the manual snapshots, yet one is still written because the newest
    // snapshot has 4.
    update_basket_item_score(stl, a["id"], i);
    Json r = auto_snap();
    ASSERT_FALSE(r.contains("skipped"));
    if (i == 0) oldest_auto = r["id"];
    // After round 29 there are exactly 30 automatic snapshots and nothing has been dropped; round
    // 30 writes the 31st and pushes out the one from round 0. The three manual ones are older
    // still but do not count towards the limit.
    if (i == 29) {
      EXPECT_EQ(count_rows("SELECT COUNT(*) FROM basket_snapshots WHERE snapshot_type='auto'"), 30);
    }
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM basket_snapshots WHERE snapshot_type='auto'"), 30);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM basket_snapshots WHERE snapshot_type='manual'"), 3);
  EXPECT_EQ(get_basket_snapshot(stl, oldest_auto), std::nullopt);
}

TEST_F(Snapshots, RestoreBringsBackItemsConfigAndSettingsExactly) {
  save_basket_settings(stl, Json{{"title", "期中"}});
  Json cfg = create_exam_config(stl, "配置一");
  Json snap = create_basket_snapshot(stl, std::string("版本一"));
  const auto before = list_basket_items(stl);
  // Change everything.
  clear_basket(stl);
  add_basket_item(stl, "q9", "/b/z.lqbx");
  clear_basket_settings(stl);
  {
    auto c = detail::get_conn(stl);
    c.execute("DELETE FROM exam_configs");
    c.commit();
  }
  auto r1 = restore_basket_snapshot(stl, snap["id"]);
  ASSERT_TRUE(r1);
  EXPECT_EQ((*r1)["name"], "版本一");
  EXPECT_EQ((*r1)["question_count"], 2);
  EXPECT_EQ(list_basket_items(stl), before);
  EXPECT_EQ(get_basket_settings(stl)["title"], "期中");
  // Reads the configuration row afresh on each call, so the results of the two restores can be
  // compared.
  auto restored_cfg = [&] {
    auto c = detail::get_conn(stl);
    return c.query_one("SELECT * FROM exam_configs")->to_json();
  };
  Json c1 = restored_cfg();
  EXPECT_EQ(c1["id"], cfg["id"]);
  EXPECT_NE(c1["created_at"], cfg["created_at"]);  // the time of the restore
  auto r2 = restore_basket_snapshot(stl, snap["id"]);
  EXPECT_EQ(list_basket_items(stl), before);
  // Compares timestamps as text, so their format must sort by time and be fine enough to separate
  // two restores made back to back.
  EXPECT_GT(restored_cfg()["created_at"].get<std::string>(), c1["created_at"].get<std::string>());
  // Restoring does not add a snapshot of its own.
  EXPECT_EQ(list_basket_snapshots(stl).size(), 1u);
}

TEST_F(Snapshots, RestoreOfEmptyConfigAndSettingsFallsBackToDefaults) {
  Json snap = create_basket_snapshot(stl, std::string("空配置"));
  create_exam_config(stl, "later");
  save_basket_settings(stl, Json{{"title", "later"}});
  ASSERT_TRUE(restore_basket_snapshot(stl, snap["id"]));
  // The configuration made after the snapshot is removed, not kept, because the snapshot recorded
  // none.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM exam_configs"), 0);
  EXPECT_EQ(get_basket_settings(stl)["title"], "澜岫题库_试卷");
}

TEST_F(Snapshots, MissingIdsAndDamagedBodiesChangeNothing) {
  const auto before = list_basket_items(stl);
  EXPECT_EQ(restore_basket_snapshot(stl, "nope"), std::nullopt);
  EXPECT_FALSE(delete_basket_snapshot(stl, "nope"));
  const char* damaged[][2] = {
      {"items_json", "[{\"id\": \"x\", "},     // cut short
      {"items_json", "{\"id\": \"x\"}"},       // not a list
      {"items_json", "[1, 2]"},                // not item maps
      {"config_json", "{{"},                   // bad JSON
      {"settings_json", "[\"title\"]"},        // not a map
  };
  // Each round damages one column of a new snapshot, leaving the other two valid, so the
  // ValueError can be traced to that column. The column name is joined into the SQL because a
  // placeholder can stand only for a value.
  for (const auto& d : damaged) {
    Json snap = create_basket_snapshot(stl, std::string("坏"));
    {
      auto c = detail::get_conn(stl);
      c.execute(std::string("UPDATE basket_snapshots SET ") + d[0] + " = ? WHERE id = ?",
                {std::string(d[1]), snap["id"].get<std::string>()});
      c.commit();
    }
    EXPECT_THROW(restore_basket_snapshot(stl, snap["id"]), ValueError) << d[0] << " " << d[1];
    EXPECT_EQ(list_basket_items(stl), before);
    // A snapshot whose body cannot be restored can still be deleted.
    EXPECT_TRUE(delete_basket_snapshot(stl, snap["id"]));
  }
}

TEST_F(Snapshots, RestoreFailingPartWayLeavesTheBasketAsItWas) {
  Json snap = create_basket_snapshot(stl, std::string("重复"));
  // Two items with one id: the second insert fails after the first succeeded.
  {
    auto c = detail::get_conn(stl);
    // This text is a well-formed list of maps, so it gets past the checks that raise ValueError
    // above and fails in the database instead, hence IntegrityError.
    c.execute("UPDATE basket_snapshots SET items_json = ? WHERE id = ?",
              {std::string("[{\"id\": \"same\", \"question_id\": \"x\"}, {\"id\": \"same\", \"question_id\": \"y\"}]"),
               snap["id"].get<std::string>()});
    c.commit();
  }
  const auto before = list_basket_items(stl);
  EXPECT_THROW(restore_basket_snapshot(stl, snap["id"]), IntegrityError);
  // Both original items must be back, so the removal of the old rows and the first insert have to
  // be undone together.
  EXPECT_EQ(list_basket_items(stl), before);
}

}  // namespace
}  // namespace larkspan::db
