/*
 * Takes knowledge points out of one bank as a JSON list and puts them into another, then checks
 * that the tree came through. The fixture makes two empty banks for each test; lists come from an
 * export of the first or are written by hand, and go into the second. Imported nodes get new ids,
 * so trees are compared as text built from names, orders and nesting. The later tests fix what
 * happens to a faulty list: a row without a usable name is skipped and reported, a loop is cut,
 * and an unreadable entry refuses the whole list.
 */
#include "larkspan/db/kp_io.h"

#include <gtest/gtest.h>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/kp_tree.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

class KpIo : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir.path() / "src.lqbx";
    dst = dir.path() / "dst.lqbx";
    create_question_db(src);
    create_question_db(dst);
  }
  // The tree as nested "name(order)[children]" text, for comparisons across banks.
  static std::string shape(const Json& nodes) {
    std::string s;
    for (const auto& n : nodes) {
      // A null order is written as "-", so that a stored null and a stored 0 do not look alike.
      s += n["name"].get<std::string>() + "(" + (n["sort_order"].is_null() ? "-" : n["sort_order"].dump()) + ")";
      if (!n["children"].empty()) s += "[" + shape(n["children"]) + "]";
      s += ";";
    }
    return s;
  }
  int64_t change_rows(const std::filesystem::path& p) {
    auto c = detail::get_conn(p);
    return c.query_value("SELECT COUNT(*) FROM change_log")->as_int();
  }
  test::TempDir dir;
  std::filesystem::path src, dst;
};

TEST_F(KpIo, EmptyExportAndImport) {
  // With nothing to report, errors is null and not an empty list.
  EXPECT_EQ(export_knowledge_points(src), Json::array());
  EXPECT_EQ(import_knowledge_points(dst, Json::array()).dump(),
            R"({"imported_count":0,"skipped_count":0,"errors":null})");
}

TEST_F(KpIo, RoundTripRebuildsTreeWithRepeatedNames) {
  // Names repeat across chapters: each "练习" must stay under its own chapter.
  std::string ch1 = add_knowledge_point(src, "第一章", std::nullopt, std::nullopt, 1)["id"];
  std::string ch2 = add_knowledge_point(src, "第二章", std::nullopt, std::nullopt, 2)["id"];
  // The two nodes named 练习 have different orders, 0 and 5, so a mix-up of their chapters would
  // show in the compared text.
  std::string e1 = add_knowledge_point(src, "练习", ch1, std::nullopt, 0)["id"];
  add_knowledge_point(src, "练习", ch2, std::nullopt, 5);
  add_knowledge_point(src, "难题", e1, std::string("说明"), 3);
  auto list = export_knowledge_points(src);
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "parent_id", "name", "description", "sort_order"}));

  // A node of the same name already in the target bank, made later, must not be re-linked.
  const int64_t logs_before = change_rows(dst);
  auto r = import_knowledge_points(dst, list);
  EXPECT_EQ(r["imported_count"], 5);
  EXPECT_TRUE(r["errors"].is_null());
  EXPECT_EQ(shape(get_knowledge_tree(dst)), shape(get_knowledge_tree(src)));
  EXPECT_EQ(shape(get_knowledge_tree(dst)), "第一章(1)[练习(0)[难题(3);];];第二章(2)[练习(5);];");
  EXPECT_EQ(get_bank_meta(dst)["knowledge_count"], "5");
  // The import adds no rows to the change log, although it stores five nodes.
  EXPECT_EQ(change_rows(dst), logs_before);
  // The ids in the list serve only to link its rows to each other; none of them may turn up in the
  // target bank.
  for (const auto& n : export_knowledge_points(dst)) {
    for (const auto& o : list) EXPECT_NE(n["id"], o["id"]);
  }

  // Importing the same list again makes a second, separate copy.
  add_knowledge_point(dst, "练习");
  import_knowledge_points(dst, list);
  auto tree = get_knowledge_tree(dst);
  // The lone root 练习 has gained no children and both copies are whole, so parents are found by the
  // list's ids and not by name.
  EXPECT_EQ(shape(tree), "练习(0);第一章(1)[练习(0)[难题(3);];];第一章(1)[练习(0)[难题(3);];];第二章(2)[练习(5);];"
                         "第二章(2)[练习(5);];");
}

TEST_F(KpIo, ChildBeforeParentAndMissingNames) {
  // Row 1 names a parent that comes only in row 3, and its name is trimmed. Row 2 has nothing but
  // a full-width space, which trims to an empty name. Row 5 names a parent outside the list and
  // becomes a root. Reported row numbers start at 1 and count skipped rows too, hence 2 and 6.
  Json points = Json::parse(R"([
    {"id": "c", "parent_id": "p", "name": " 子 ", "sort_order": null},
    {"id": "x", "name": "　"},
    {"id": "p", "name": "父", "created_at": "ignored"},
    {"name": "无id", "parent_id": "p"},
    {"id": "o", "parent_id": "already-in-bank", "name": "外"},
    {"parent_id": "p"}
  ])");
  auto r = import_knowledge_points(dst, points);
  EXPECT_EQ(r.dump(),
            R"({"imported_count":4,"skipped_count":2,"errors":["第 2 行缺少 name","第 6 行缺少 name"]})");
  EXPECT_EQ(shape(get_knowledge_tree(dst)), "外(0);父(0)[子(-);无id(0);];");
}

TEST_F(KpIo, LoopsInTheListAreNotStored) {
  // The link from a to b is kept and the one from b back to a is dropped, so b becomes the root.
  // The node that is its own parent becomes a root as well, and all three count as imported.
  Json points = Json::parse(R"([
    {"id": "a", "parent_id": "b", "name": "甲"},
    {"id": "b", "parent_id": "a", "name": "乙"},
    {"id": "s", "parent_id": "s", "name": "自"}
  ])");
  EXPECT_EQ(import_knowledge_points(dst, points)["imported_count"], 3);
  // Every node stays reachable in the tree.
  EXPECT_EQ(shape(get_knowledge_tree(dst)), "乙(0)[甲(0);];自(0);");
}

TEST_F(KpIo, UnreadableEntryFailsWholeImport) {
  // Each list starts with a good entry, so an empty bank afterwards shows that nothing of a
  // refused list is kept. A name that is null or a number is an error, unlike a name that is
  // absent, which only skips its row.
  const std::vector<Json> bad = {Json::parse(R"([{"name": "好"}, 5])"), Json::parse(R"([{"name": "好"}, {"name": 3}])"),
                                 Json::parse(R"([{"name": "好"}, {"name": null}])")};
  for (const auto& points : bad) {
    SCOPED_TRACE(points.dump());
    EXPECT_THROW(import_knowledge_points(dst, points), Error);
    EXPECT_EQ(export_knowledge_points(dst), Json::array());
  }
}

}  // namespace
}  // namespace larkspan::db
