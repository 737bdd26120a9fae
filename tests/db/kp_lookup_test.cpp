/*
 * Walks the stored tree of knowledge points downwards and looks up details and names by id or by
 * question. The fixture writes the rows with plain SQL, so that the tests know the ids and can
 * store parents in unusual forms. Some tests then change parents or orders on a connection of
 * their own and commit before calling the functions that take the bank's path. Together they fix
 * the order of the results and what becomes of unknown ids, repeated ids, loops and empty input.
 */
#include "larkspan/db/kp_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

class KpLookup : public ::testing::Test {
 protected:
  // A (children B sort 1, C sort 0; B has child D), roots R1 and R2.
  void SetUp() override {
    bank = dir.path() / "lookup.lqbx";
    create_question_db(bank);
    auto c = detail::get_conn(bank);
    Transaction tx(c);
    for (auto [id, parent, name, order] : std::vector<std::tuple<const char*, const char*, const char*, int>>{
             {"A", nullptr, "甲", 0}, {"B", "A", "乙", 1}, {"C", "A", "丙", 0}, {"D", "B", "丁", 0},
             {"b", "X", "b", 0}, {"B2", "X", "B", 0}, {"X", "", "空父", 0}}) {
      // A null pointer is stored as NULL, while X keeps an empty text as its parent. Both forms
      // occur in the bank, and the lookups have to treat both as having no parent.
      c.execute("INSERT INTO knowledge_points (id, parent_id, name, sort_order, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, 't', 't')",
                {id, parent ? Value(parent) : Value(), name, order});
    }
    tx.commit();
  }
  std::vector<std::string> ids_below(const std::optional<std::string>& start) {
    auto c = detail::get_conn(bank);
    return detail::get_descendant_kp_ids(c, start);
  }
  test::TempDir dir;
  std::filesystem::path bank;
};

TEST_F(KpLookup, DescentsArePreOrderInSiblingOrder) {
  // C comes first by its order 0, then B with order 1, and D directly after its parent B. The
  // starting node is not part of its own result.
  EXPECT_EQ(ids_below("A"), (std::vector<std::string>{"C", "B", "D"}));
  EXPECT_EQ(ids_below("X"), (std::vector<std::string>{"B2", "b"}));  // "B" before "b"
  EXPECT_TRUE(ids_below("D").empty());
  EXPECT_TRUE(ids_below("nope").empty());
  EXPECT_TRUE(ids_below(std::nullopt).empty());

  auto nodes = list_knowledge_points_recursive(bank, std::string("A"));
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]["id"], "C");
  // Depth counts from the children of the starting node, which have 0, so D, a grandchild of A,
  // has 1.
  EXPECT_EQ(nodes[0]["depth"], 0);
  EXPECT_EQ(nodes[1]["depth"], 0);
  EXPECT_EQ(nodes[2]["id"], "D");
  EXPECT_EQ(nodes[2]["depth"], 1);
  std::vector<std::string> keys;
  for (auto it = nodes[2].begin(); it != nodes[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "parent_id", "name", "description", "sort_order", "created_at",
                                            "updated_at", "depth"}));
  // No starting node gives an empty list, not the whole tree.
  EXPECT_EQ(list_knowledge_points_recursive(bank, std::nullopt), Json::array());

  auto c = detail::get_conn(bank);
  // The last argument is the depth given to the first level: with 2, C and B have 2 and D has 3.
  auto deeper = detail::get_descendant_kp_nodes(c, "A", 2);
  EXPECT_EQ(deeper[2]["depth"], 3);
}

TEST_F(KpLookup, DescentsEndOnAStoredLoop) {
  auto c = detail::get_conn(bank);
  c.execute("UPDATE knowledge_points SET parent_id = 'D' WHERE id = 'A'");  // A -> B -> D -> A
  c.commit();
  // Below D the walk meets A again, where it began, and stops, so a loop neither repeats a node
  // nor lists the starting one.
  EXPECT_EQ(detail::get_descendant_kp_ids(c, "A"), (std::vector<std::string>{"C", "B", "D"}));
  EXPECT_EQ(detail::get_descendant_kp_ids(c, "D"), (std::vector<std::string>{"A", "C", "B"}));
  c.execute("UPDATE knowledge_points SET parent_id = 'C' WHERE id = 'C'");  // a node its own parent
  c.commit();
  EXPECT_EQ(detail::get_descendant_kp_ids(c, "C"), std::vector<std::string>{});
  EXPECT_EQ(detail::get_descendant_kp_nodes(c, "B").size(), 2u);  // D, A (C hangs below itself now)
}

TEST_F(KpLookup, DetailsKeepCallerOrderAndRepeats) {
  // The unknown id y is left out without a gap, so positions in the result need not match those in
  // the request: five ids give four entries.
  auto d = get_knowledge_point_details_batch(bank, {"B", "y", "A", "B", "X"});
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].dump(), R"({"id":"B","name":"乙","parent_id":"A"})");
  EXPECT_EQ(d[1]["parent_id"], "");  // NULL parent
  EXPECT_EQ(d[2], d[0]);
  EXPECT_EQ(d[3]["parent_id"], "");  // empty-text parent
}

TEST_F(KpLookup, NamesByIdsAndByQuestion) {
  auto names = get_knowledge_point_names_by_ids(bank, {"A", "A", "ghost", "C"});
  // Sorted here because the test relies on no order of the names. The repeated A gives one name
  // and the unknown id gives none.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"丙", "甲"}));

  auto c = detail::get_conn(bank);
  // The new orders put D (1) before A (2), the reverse of the ids in the question below, so the
  // expected result shows that names follow sort_order. A is given twice and named once.
  c.execute("UPDATE knowledge_points SET sort_order = 2 WHERE id = 'A'");
  c.execute("UPDATE knowledge_points SET sort_order = 1 WHERE id = 'D'");
  c.commit();
  c.close();
  NewQuestion q;
  q.content_opc = "<w:t>x</w:t>";
  q.knowledge_point_ids = {"A", "D", "A"};
  std::string id = add_question(bank, q)["id"];
  EXPECT_EQ(get_knowledge_point_names_by_question_id(bank, id), (std::vector<std::string>{"丁", "甲"}));
  EXPECT_TRUE(get_knowledge_point_names_by_question_id(bank, "nobody").empty());
}

TEST_F(KpLookup, EmptyListsDoNotTouchTheBank) {
  // Not even the folder exists, so the calls must answer without opening the bank, and the last
  // check makes sure that none was created on the way.
  auto missing = dir.path() / "gone" / "none.lqbx";
  EXPECT_EQ(get_knowledge_point_details_batch(missing, {}), Json::array());
  EXPECT_TRUE(get_knowledge_point_names_by_ids(missing, {}).empty());
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

}  // namespace
}  // namespace larkspan::db
