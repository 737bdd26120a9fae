/*
 * Exercises the knowledge point functions on a bank file made anew for each test, checking the
 * nodes they return as well as the rows they add to change_log. Points and questions are created
 * through the public functions, whose ids the tests then use to link, move, reorder and delete.
 * The nested get_knowledge_tree is compared with list_knowledge_points, which returns one level;
 * the two differ for a node whose parent id matches no row. States that the public functions
 * refuse, such as a parent loop, are written through a store connection instead.
 */
#include "larkspan/db/kp_tree.h"

#include <gtest/gtest.h>

#include <map>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/change_log.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

// GoogleTest builds a new fixture object for each test, so no test sees the points or log rows of
// another, and counts such as knowledge_count start from an empty bank.
class KpTree : public ::testing::Test {
 protected:
  void SetUp() override {
    bank = dir.path() / "tree.lqbx";
    create_question_db(bank);
  }
  // Returns the new id, which is what tests pass on as a parent or a link target. Each call also
  // leaves one CREATE row in change_log, which the log sizes expected further down include.
  std::string kp(const std::string& name, const std::optional<std::string>& parent = std::nullopt, int64_t order = 0) {
    return add_knowledge_point(bank, name, parent, std::nullopt, order)["id"].get<std::string>();
  }
  // Wraps the text in a minimal text element, because the question is given as document markup,
  // and links it to each id in kps. An id may stand for any level of the tree.
  std::string question(const std::string& text, const std::vector<std::string>& kps) {
    NewQuestion q;
    q.content_opc = "<w:t>" + text + "</w:t>";
    q.knowledge_point_ids = kps;
    return add_question(bank, q)["id"].get<std::string>();
  }
  // Keeps the order of the list, so comparing with a vector checks the sorting as well as the
  // members. Children are not entered; a test has to call it again on a node's children.
  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n["name"]);
    return out;
  }
  // Rows come in the order they were written, so index 0 is the CREATE row of a point made by kp,
  // and later indexes follow the order of the calls.
  std::vector<Row> logs(const std::string& record) {
    auto c = detail::get_conn(bank);
    return c.query("SELECT * FROM change_log WHERE record_id = ? ORDER BY rowid", {record});
  }
  // Writes the parent directly, past the check that refuses loops and without a log row. The
  // commit is needed for the next call, which works through a connection of its own.
  void set_parent_raw(const std::string& id, const std::string& parent) {
    auto c = detail::get_conn(bank);
    c.execute("UPDATE knowledge_points SET parent_id = ? WHERE id = ?", {parent, id});
    c.commit();
  }
  test::TempDir dir;
  std::filesystem::path bank;
};

TEST_F(KpTree, EmptyBank) {
  EXPECT_EQ(get_knowledge_tree(bank), Json::array());
  EXPECT_EQ(list_knowledge_points(bank), Json::array());
  // An unknown parent id gives an empty list, not an error.
  EXPECT_EQ(list_knowledge_points(bank, std::string("x")), Json::array());
}

TEST_F(KpTree, AddReturnsNodeLogsAndCounts) {
  auto n = add_knowledge_point(bank, "函数", std::nullopt, std::string("说明"), 3);
  std::vector<std::string> keys;
  for (auto it = n.begin(); it != n.end(); ++it) keys.push_back(it.key());
  // Compares the keys as an ordered list, so a node must have exactly these columns in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "parent_id", "name", "description", "sort_order", "created_at",
                                            "updated_at"}));
  EXPECT_TRUE(n["parent_id"].is_null());
  EXPECT_EQ(n["sort_order"], 3);
  EXPECT_EQ(n["created_at"], n["updated_at"]);
  EXPECT_EQ(get_bank_meta(bank)["knowledge_count"], "1");
  // Creation is logged as a single row for the whole record: the field is "*" and the new value is
  // the name, not one row per column.
  auto l = logs(n["id"]);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["action"].as_text(), "CREATE");
  EXPECT_EQ(l[0]["field"].as_text(), "*");
  EXPECT_EQ(l[0]["new_value"].as_text(), "函数");
  EXPECT_EQ(*get_knowledge_point(bank, n["id"]), n);
  EXPECT_FALSE(get_knowledge_point(bank, "nope"));
}

TEST_F(KpTree, SiblingOrderAndOrphansAtTopOfTreeOnly) {
  std::string c1 = kp("b", std::nullopt, 1);
  kp("B", std::nullopt, 1);
  kp("z", std::nullopt, 0);
  // A parent id that matches no row is accepted and stored as it is.
  kp("孤儿", std::string("missing-parent"));
  kp("child2", c1, 2);
  kp("child1", c1, 1);
  // Siblings sort by sort_order, then by name: z has 0, while B and b share 1 and are split by
  // byte value, although b was created first. The orphan is absent because its parent_id is not
  // null.
  EXPECT_EQ(names(list_knowledge_points(bank)), (std::vector<std::string>{"z", "B", "b"}));
  EXPECT_EQ(names(list_knowledge_points(bank, c1)), (std::vector<std::string>{"child1", "child2"}));
  auto tree = get_knowledge_tree(bank);
  // The tree places the orphan at the top. It has order 0 like z and follows it, since its name
  // starts with a byte above "z".
  EXPECT_EQ(names(tree), (std::vector<std::string>{"z", "孤儿", "B", "b"}));
  EXPECT_EQ(names(tree[3]["children"]), (std::vector<std::string>{"child1", "child2"}));
  std::vector<std::string> keys;
  for (auto it = tree[3].begin(); it != tree[3].end(); ++it) keys.push_back(it.key());
  // Tree nodes carry two keys more than plain nodes, added after the stored columns.
  EXPECT_EQ(keys.back(), "question_count");
  EXPECT_EQ(keys[keys.size() - 2], "children");
}

TEST_F(KpTree, QuestionCountsAreDistinctPerSubtree) {
  std::string ch = kp("章");
  std::string p = kp("点", ch);
  std::string leaf = kp("细", p);
  std::string other = kp("别");
  question("一", {ch, p});  // linked at two levels of one branch
  question("二", {leaf});
  question("三", {other});
  // The top branch is linked three times, to 章, 点 and 细, but by two questions. Counting distinct
  // questions gives 2 for 章, 2 for 点 (its own and the one from 细) and 1 for 细; adding up links
  // would give 3 at the top.
  auto tree = get_knowledge_tree(bank);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0]["name"], "别");
  EXPECT_EQ(tree[0]["question_count"], 1);
  EXPECT_EQ(tree[1]["question_count"], 2);
  EXPECT_EQ(tree[1]["children"][0]["question_count"], 2);
  EXPECT_EQ(tree[1]["children"][0]["children"][0]["question_count"], 1);
}

TEST_F(KpTree, DeleteKeepsChildrenWhichMoveToTopOfTree) {
  std::string ch = kp("章");
  std::string c = kp("子", ch);
  std::string q = question("一", {ch, c});
  EXPECT_TRUE(delete_knowledge_point(bank, ch));
  EXPECT_EQ(get_bank_meta(bank)["knowledge_count"], "1");
  auto tree = get_knowledge_tree(bank);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0]["name"], "子");
  EXPECT_EQ(tree[0]["question_count"], 1);
  // The child still stores the deleted id as its parent, so listing the top level finds nothing
  // while listing under the dead id finds the child. The tree shows it at the top by the same rule
  // as for an orphan.
  EXPECT_EQ(list_knowledge_points(bank), Json::array());
  EXPECT_EQ(names(list_knowledge_points(bank, ch)), std::vector<std::string>{"子"});
  auto l = logs(ch);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1]["action"].as_text(), "DELETE");
  EXPECT_EQ(l[1]["old_value"].as_text(), "章");
  // A second delete finds no row, returns false and adds no log row.
  EXPECT_FALSE(delete_knowledge_point(bank, ch));
  EXPECT_EQ(logs(ch).size(), 2u);
}

TEST_F(KpTree, UpdateKeepsOnlyTheFourColumnsInOrder) {
  std::string a = kp("甲");
  auto before = *get_knowledge_point(bank, a);
  // Neither key may be changed, so nothing is left to write: the node comes back equal, updated_at
  // included, and the log keeps its single CREATE row.
  EXPECT_EQ(*update_knowledge_point(bank, a, Json{{"id", "x"}, {"created_at", "y"}}), before);
  EXPECT_EQ(logs(a).size(), 1u);

  Json fields = Json::object();
  // The log rows follow the order in which the fields are set here, not the column order. With the
  // unknown key dropped, three rows join the CREATE row, which makes 4.
  fields["sort_order"] = 5;
  fields["description"] = nullptr;
  fields["name"] = "甲二";
  fields["bogus"] = 1;
  auto after = update_knowledge_point(bank, a, fields);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["name"], "甲二");
  EXPECT_EQ((*after)["sort_order"], 5);
  auto l = logs(a);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[1]["field"].as_text(), "sort_order");
  EXPECT_EQ(l[1]["new_value"].as_text(), "5");
  // A null value is logged as the text "None".
  EXPECT_EQ(l[2]["new_value"].as_text(), "None");
  EXPECT_EQ(l[3]["new_value"].as_text(), "甲二");
  EXPECT_EQ(l[3]["old_value"].as_text(), "甲");
}

TEST_F(KpTree, UpdateOfUnknownIdStillLogs) {
  // The empty result says that no such point exists, yet the attempted change is in the log under
  // the id given.
  EXPECT_FALSE(update_knowledge_point(bank, "ghost", Json{{"name", "x"}}));
  EXPECT_EQ(logs("ghost").size(), 1u);
}

TEST_F(KpTree, MoveToTopLevelAndUnderAnotherNode) {
  std::string a = kp("甲"), b = kp("乙", std::nullopt, 7);
  auto moved = move_knowledge_point(bank, b, a);
  EXPECT_EQ((*moved)["parent_id"], a);
  // A move changes the parent and leaves the position alone, so 7 is kept under the new parent.
  EXPECT_EQ((*moved)["sort_order"], 7);
  moved = move_knowledge_point(bank, b, std::nullopt);
  EXPECT_TRUE((*moved)["parent_id"].is_null());
  auto l = logs(b);
  EXPECT_EQ(l.back()["field"].as_text(), "parent_id");
  EXPECT_EQ(l.back()["new_value"].as_text(), "None");
}

// The log as the teacher reads it: a rename from what to what, a move from
// one parent to the top level, and a reorder of a point deleted since by its
// name, not by its position.
TEST_F(KpTree, ChangesReadFromWhatToWhat) {
  std::string a = kp("代数"), b = kp("函数", a, 3);
  update_knowledge_point(bank, b, Json{{"name", "一次函数"}});
  move_knowledge_point(bank, b, std::nullopt);
  // As the first id in the list, b gets position 0, which is logged as a change from 3 to 0.
  reorder_knowledge_points(bank, {b}, std::nullopt);
  delete_knowledge_point(bank, b);

  auto list = list_change_logs(bank, std::string("knowledge_points"), b, 100, 0);
  std::map<std::string, Json> by_field;
  for (const auto& e : list) {
    // Each field is changed once in this test, so no entry overwrites another in the map. CREATE
    // and DELETE entries stay out of it, but their record name is checked too: it is the last
    // name, even for entries older than the rename.
    if (e["action"] == "UPDATE") by_field[e["field"].get<std::string>()] = e;
    EXPECT_EQ(e["record_name"], "一次函数") << e.dump();
  }
  ASSERT_EQ(by_field.size(), 3u);
  EXPECT_EQ(by_field["name"]["old_value"], "函数");
  EXPECT_EQ(by_field["name"]["new_value"], "一次函数");
  EXPECT_EQ(by_field["parent_id"]["old_value"], "代数");
  EXPECT_EQ(by_field["parent_id"]["new_value"], "（顶层）");
  EXPECT_EQ(by_field["sort_order"]["old_value"], "3");
  EXPECT_EQ(by_field["sort_order"]["new_value"], "0");
}

TEST_F(KpTree, MoveUnderItselfOrADescendantIsRefused) {
  std::string a = kp("甲");
  std::string b = kp("乙", a);
  std::string c = kp("丙", b);
  // The targets are the node itself, its child and its grandchild, so the check has to follow
  // parents over more than one step.
  for (const auto& target : {a, b, c}) {
    SCOPED_TRACE(target);
    const size_t logs_before = logs(a).size();
    EXPECT_THROW(move_knowledge_point(bank, a, target), ValueError);
    // The same rule holds for a parent given in an update. The refusal covers the whole call: the
    // new name that comes with it is neither stored nor logged.
    EXPECT_THROW(update_knowledge_point(bank, a, Json{{"name", "新"}, {"parent_id", target}}), ValueError);
    EXPECT_EQ(logs(a).size(), logs_before);
  }
  EXPECT_EQ((*get_knowledge_point(bank, a))["name"], "甲");
  EXPECT_TRUE((*get_knowledge_point(bank, a))["parent_id"].is_null());
  // Moving a node under a sibling branch, or a child up, is fine.
  EXPECT_TRUE(move_knowledge_point(bank, c, a));
  // After the move above, b and c are both children of a, so b may go under c, giving a, c, b from
  // the top down.
  EXPECT_TRUE(move_knowledge_point(bank, b, c));
}

TEST_F(KpTree, StoredLoopIsLeftOutAndCanBeBrokenByAMove) {
  std::string top = kp("顶");
  std::string a = kp("环甲"), b = kp("环乙", a);
  kp("环下", b);
  set_parent_raw(a, b);  // a <-> b, as an imported bank may hold
  // Each loop node has a parent that exists, so none counts as an orphan, and none can be reached
  // from a top node. The point below the loop drops out with them.
  auto tree = get_knowledge_tree(bank);
  EXPECT_EQ(names(tree), std::vector<std::string>{"顶"});
  // Moving a loop node elsewhere is allowed and restores the branch.
  ASSERT_TRUE(move_knowledge_point(bank, a, top));
  tree = get_knowledge_tree(bank);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0]["children"][0]["name"], "环甲");
  // Giving a the parent top cuts its link to b, and the branch reads 顶, 环甲, 环乙, 环下 again.
  EXPECT_EQ(tree[0]["children"][0]["children"][0]["children"][0]["name"], "环下");
}

TEST_F(KpTree, DeepChainDoesNotOverflow) {
  // A chain far deeper than any recursion would survive.
  auto c = detail::get_conn(bank);
  // One transaction takes all the inserts, so the bank is committed once and not 20000 times. The
  // connection is closed before the tree is read through another.
  Transaction tx(c);
  std::string parent;
  const int depth = 20000;
  for (int i = 0; i < depth; ++i) {
    std::string id = "n" + std::to_string(i);
    c.execute("INSERT INTO knowledge_points (id, parent_id, name, created_at, updated_at) VALUES (?, ?, ?, 't', 't')",
              {id, i ? Value(parent) : Value(), "n"});
    parent = id;
  }
  tx.commit();
  c.close();
  auto tree = get_knowledge_tree(bank);
  ASSERT_EQ(tree.size(), 1u);
  // Walks down by pointer in a loop, so the test itself neither recurses nor copies subtrees. It
  // starts at 1 for the root, hence the final count equals depth.
  const Json* n = &tree[0];
  int levels = 1;
  while (!(*n)["children"].empty()) {
    n = &(*n)["children"][0];
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  // n19999 is the deepest node, so the check must climb the full chain before it meets n0 and
  // refuses the move.
  EXPECT_THROW(move_knowledge_point(bank, "n0", std::string("n19999")), ValueError);
}

TEST_F(KpTree, ReorderGivesPositionsToChildrenOfTheParent) {
  std::string p = kp("父");
  std::string x = kp("x", p, 5), y = kp("y", p, 6), z = kp("z", p, 7);
  std::string stranger = kp("外", std::nullopt, 9);
  // Positions are indexes in the given list: z gets 0, the stranger's 1 is used up without being
  // stored because it is no child of p, x gets 2, and the second z overwrites 0 with 3. y is not
  // listed and keeps 6.
  auto r = reorder_knowledge_points(bank, {z, stranger, x, z}, p);
  EXPECT_EQ(names(r), (std::vector<std::string>{"x", "z", "y"}));  // z: 3, x: 2, y: 6
  EXPECT_EQ((*get_knowledge_point(bank, stranger))["sort_order"], 9);
  auto l = logs(z);
  EXPECT_EQ(l.size(), 3u);  // CREATE and two positions
  EXPECT_EQ(l[1]["new_value"].as_text(), "0");
  EXPECT_EQ(l[2]["new_value"].as_text(), "3");
  // The stranger's row is unchanged, but a log row is written for it beside its CREATE row.
  EXPECT_EQ(logs(stranger).size(), 2u);

  // Without a parent argument the top level is reordered: the stranger goes from 9 to 0 and p from
  // 0 to 1.
  auto top = reorder_knowledge_points(bank, {stranger, p});
  EXPECT_EQ(names(top), (std::vector<std::string>{"外", "父"}));
  // An empty list returns before the bank is opened, so the missing folder is not created.
  EXPECT_EQ(reorder_knowledge_points(dir.path() / "none" / "x.lqbx", {}), Json::array());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

}  // namespace
}  // namespace larkspan::db
