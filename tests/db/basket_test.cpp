/*
 * Exercises the basket store from its lowest rule upwards: how a bank path becomes a comparison
 * key, how a basket file is created or upgraded when opened, and how items and pictures are added,
 * ordered and removed. The path key matters throughout, since a question is identified by its id
 * together with its bank, and pictures are filed under the same pair. Old layouts are built or
 * altered through raw connections, because the ordinary open would upgrade them at once. The last
 * test covers the error raised when clearing keeps failing.
 */
#include "larkspan/db/basket.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/db/basket_migrate.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

std::string frag(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// Uses a raw connection so that looking at the schema cannot change it. The set also holds the
// indexes SQLite makes for primary keys, so tests look for the names they need or compare two sets
// taken this way.
std::set<std::string> tables_of(const fs::path& p) {
  auto c = Connection::open_raw(p, true);
  std::set<std::string> out;
  for (auto& r : c.query("SELECT name FROM sqlite_master WHERE type IN ('table','index')")) {
    out.insert(r.at(0).as_text());
  }
  return out;
}

std::vector<std::string> columns_of(const fs::path& p, const std::string& table) {
  auto c = Connection::open_raw(p, true);
  std::vector<std::string> out;
  for (auto& r : c.query("PRAGMA table_info(" + table + ")")) out.push_back(r["name"].as_text());
  return out;
}

// ---- path key ----------------------------------------------------------------

struct KeyCase {
  const char* in;
  const char* want;
};

// The Windows rules are called directly, so they are tested on each platform and not just on
// Windows.
TEST(PathKey, WindowsRules) {
  // The rules work on text alone: lower case, backslashes, no doubled or trailing separators, dot
  // steps resolved. A ".." at a root is dropped, so "C:\..\x" gives "c:\x", and a network share
  // counts as a root. A relative path keeps the ".." steps it cannot resolve: "a\..\..\b" gives
  // "..\b".
  const KeyCase cases[] = {
      {"C:/Data/Banks/Math.lqbx", "c:\\data\\banks\\math.lqbx"},
      {"c:\\data\\banks\\math.lqbx", "c:\\data\\banks\\math.lqbx"},
      {"C:\\DATA\\\\Banks//Math.LQBX", "c:\\data\\banks\\math.lqbx"},
      {"D:\\banks\\..\\x.lqbx", "d:\\x.lqbx"},
      {"D:\\banks\\.\\x.lqbx", "d:\\banks\\x.lqbx"},
      {"D:\\banks\\sub\\", "d:\\banks\\sub"},
      {"D:\\", "d:\\"},
      {"D:/", "d:\\"},
      {"C:\\..\\x", "c:\\x"},
      {"\\..\\x", "\\x"},
      {"..\\a\\b", "..\\a\\b"},
      {"a\\..\\..\\b", "..\\b"},
      {"a\\..", "."},
      {"./x.lqbx", "x.lqbx"},
      {"\\\\Server\\Share\\Banks\\A.lqbx", "\\\\server\\share\\banks\\a.lqbx"},
      {"//server/share/x/../y.lqbx", "\\\\server\\share\\y.lqbx"},
      {"\\\\server\\share\\..\\y", "\\\\server\\share\\y"},
      {"", "."},
      {"题库/数学.lqbx", "题库\\数学.lqbx"},
  };
  for (const auto& c : cases) {
    // Printing the input names the failing case, which the two compared keys alone might not.
    EXPECT_EQ(detail::norm_path_key_windows(c.in), c.want) << c.in;
  }
}

TEST(PathKey, PlatformRulesKeepCaseOnPosix) {
  // The same dot and separator rules as above, but case is kept, since two names differing in case
  // can be two files. An empty path and one that cancels itself out both become ".".
  const KeyCase cases[] = {
      {"/home/u/Banks/Math.lqbx", "/home/u/Banks/Math.lqbx"},
      {"/home/u//Banks/./Math.lqbx", "/home/u/Banks/Math.lqbx"},
      {"/home/u/banks/../Math.lqbx", "/home/u/Math.lqbx"},
      {"/home/u/banks/", "/home/u/banks"},
      {"/../x", "/x"},
      {"/", "/"},
      {"../a/b/", "../a/b"},
      {"a/..", "."},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::norm_path_key_posix(c.in), c.want) << c.in;
#ifndef _WIN32
  // norm_path_key follows the platform it is built for, so these expectations hold outside Windows
  // only. A missing path gives the same key as an empty one.
  EXPECT_EQ(norm_path_key(std::string("/data/Banks/../Math.lqbx")), "/data/Math.lqbx");
  EXPECT_EQ(norm_path_key(std::nullopt), ".");
#endif
}

// ---- schema and upgrade ------------------------------------------------------

TEST(BasketSchema, CreateMakesFolderTablesAndIndexesAndIsIdempotent) {
  test::TempDir dir;
  // Two folder levels are missing, so creating the basket must make them first; SQLite does not
  // create folders.
  auto p = dir.path() / "a" / "b" / "default.stl";
  create_basket_db(p);
  auto names = tables_of(p);
  for (const char* t : {"basket_items", "exam_configs", "exam_history", "basket_settings", "basket_snapshots",
                        "basket_media", "idx_basket_sort", "idx_basket_content_hash"}) {
    EXPECT_TRUE(names.count(t)) << t;
  }
  EXPECT_EQ(columns_of(p, "basket_items"),
            (std::vector<std::string>{"id", "question_id", "source_db", "question_type", "sort_order", "score",
                                      "content_opc", "content_hash", "answer_opc", "analysis_opc"}));
  // An item added between the two calls shows that the second create keeps existing rows and does
  // not rebuild the table.
  add_basket_item(p, "q1", "/b/x.lqbx", "单选题", frag("一"));
  create_basket_db(p);
  EXPECT_EQ(list_basket_items(p).size(), 1u);
  EXPECT_EQ(tables_of(p), names);
}

TEST(BasketSchema, OlderLayoutIsUpgradedInPlaceAndKeepsEveryItem) {
  test::TempDir dir;
  auto p = dir.path() / "old.stl";
  {
    // The raw connection leaves the old layout as written. It lacks content_hash and score on
    // items, snapshot_type on snapshots and source_db on pictures.
    auto c = Connection::open_raw(p);
    c.executescript(R"(
      CREATE TABLE basket_items (id TEXT PRIMARY KEY, question_id TEXT NOT NULL, source_db TEXT NOT NULL,
        question_type TEXT, sort_order INTEGER DEFAULT 0, content_opc TEXT, answer_opc TEXT, analysis_opc TEXT);
      CREATE TABLE basket_snapshots (id TEXT PRIMARY KEY, name TEXT NOT NULL, items_json TEXT NOT NULL,
        config_json TEXT, settings_json TEXT, question_count INTEGER DEFAULT 0, created_at TEXT NOT NULL);
      CREATE TABLE basket_media (question_id TEXT NOT NULL, rid TEXT NOT NULL, filename TEXT NOT NULL,
        data BLOB NOT NULL, PRIMARY KEY (question_id, rid));
      INSERT INTO basket_items VALUES ('i1', 'q1', 'c:\banks\a.lqbx', '单选题', 1, '<w:p><w:r><w:t>甲</w:t></w:r></w:p>', NULL, NULL);
      INSERT INTO basket_items VALUES ('i2', 'q2', 'c:\banks\a.lqbx', NULL, 2, NULL, NULL, NULL);
      INSERT INTO basket_items VALUES ('i3', 'q3', 'c:\banks\b.lqbx', NULL, 3, '<w:p><w:r><w:t>丙</w:t></w:r></w:p>', 'ans', NULL);
      INSERT INTO basket_snapshots VALUES ('s1', 'old', '[]', '{}', '{}', 0, '2025-01-01T00:00:00+00:00');
      INSERT INTO basket_media VALUES ('q1', 'rId1', 'image1.png', x'89504e47');
    )");
  }
  // The ordinary open upgrades.
  {
    auto c = detail::get_conn(p);
    // The upgrade must commit its own work. A transaction left open would make the caller's next
    // rollback undo the upgrade.
    EXPECT_FALSE(c.in_transaction());
  }
  auto cols = columns_of(p, "basket_items");
  // Added columns go to the end of the table, so an upgraded file has content_hash before score
  // while a new file has them the other way round. Code must therefore address these columns by
  // name, not by position.
  EXPECT_EQ(cols.back(), "score");
  EXPECT_EQ(cols[cols.size() - 2], "content_hash");
  auto names = tables_of(p);
  EXPECT_TRUE(names.count("idx_basket_content_hash"));
  EXPECT_TRUE(names.count("basket_settings"));
  EXPECT_FALSE(names.count("exam_configs"));  // only create_basket_db adds these
  auto items = list_basket_items(p);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "i1");
  EXPECT_EQ(items[0]["content_hash"], compute_hash("<w:p><w:r><w:t>甲</w:t></w:r></w:p>"));
  EXPECT_TRUE(items[1]["content_hash"].is_null());  // no content: no hash
  // The third item has an answer, yet its filled-in hash equals that of the stem alone.
  EXPECT_EQ(items[2]["content_hash"], compute_hash("<w:p><w:r><w:t>丙</w:t></w:r></w:p>"));
  EXPECT_EQ(items[2]["answer_opc"], "ans");
  for (auto& it : items) EXPECT_EQ(it["score"], 0.0);
  {
    auto c = Connection::open_raw(p, true);
    // Snapshots from before the column existed are counted as manual ones.
    EXPECT_EQ(c.query_value("SELECT snapshot_type FROM basket_snapshots")->as_text(), "manual");
    auto m = c.query_one("SELECT question_id, rid, filename, source_db FROM basket_media");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["filename"].as_text(), "image1.png");
    // Old pictures have no known bank. They get an empty string, which a lookup for a given bank
    // also accepts, as the next check shows.
    EXPECT_EQ((*m)["source_db"].as_text(), "");
  }
  // The old images still serve the item.
  auto media = get_basket_media_batch(p, {"q1"}, std::string("c:\\banks\\a.lqbx"));
  EXPECT_EQ(media["q1"]["rId1"].data, std::string("\x89PNG", 4));
  // A repeated open changes nothing, and the empty hash is never back-filled.
  {
    auto c = Connection::open_raw(p);
    // Gives an item with content an empty hash. The reopen must leave it, because the upgrade
    // fills in missing hashes (NULL) and an empty string is a stored value.
    c.execute("UPDATE basket_items SET content_hash = '' WHERE id = 'i3'");
    c.commit();
  }
  create_basket_db(p);
  items = list_basket_items(p);
  EXPECT_EQ(items[2]["content_hash"], "");
  EXPECT_TRUE(items[1]["content_hash"].is_null());
}

TEST(BasketSchema, CommittedOldLayoutFileUpgradesAndServesEveryPart) {
  test::TempDir dir;
  auto p = dir.path() / "old_layout.stl";
  // The open upgrades a file in place, so the test works on a copy and the committed fixture keeps
  // its old layout.
  fs::copy_file(fs::path(LARKSPAN_TEST_FIXTURES) / "basket" / "old_layout.stl", p);
  // There is no explicit upgrade step: listing the items opens the file, and that open brings it
  // up to date.
  auto items = list_basket_items(p);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(items[0]["content_hash"], compute_hash(items[0]["content_opc"].get<std::string>()));
  EXPECT_EQ(items[0]["score"], 0.0);
  EXPECT_TRUE(items[1]["content_hash"].is_null());
  EXPECT_EQ(items[2]["question_type"], "简答题");
  // The upgraded file works with every operation of the basket.
  auto text = [](const Json& v) { return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt; };
  // Question id and bank are both new here, so the match can come from content alone, against a
  // hash the upgrade filled in.
  auto dup = add_basket_item(p, "q-x", "/elsewhere.lqbx", std::nullopt, text(items[2]["content_opc"]),
                             text(items[2]["answer_opc"]), text(items[2]["analysis_opc"]));
  EXPECT_EQ(dup["already_in_basket"], true);
  // Three items were in the file and the duplicate above took no position, so the next one is 4.
  EXPECT_EQ(add_basket_item(p, "q-4", "/b.lqbx")["sort_order"], 4);
  EXPECT_EQ(get_basket_media_batch(p, {"q-1"})["q-1"]["rId5"].filename, "image1.png");
  add_basket_media_batch(p, "q-1", {{"rId6", "image2.png", "x"}}, std::string("/other.lqbx"));
  // The old picture without a bank is returned for this bank, while rId6, stored for another bank,
  // is not: one picture, not two.
  EXPECT_EQ(get_basket_media_batch(p, {"q-1"}, std::string("c:\\banks\\math.lqbx"))["q-1"].size(), 1u);
  EXPECT_TRUE(remove_basket_item(p, "22222222-2222-4222-8222-222222222222"));
  // Three items plus the one added minus the one removed leaves three.
  EXPECT_EQ(list_basket_items(p).size(), 3u);
}

TEST(BasketSchema, ConcurrentOpensOfAnOldFileBothSucceed) {
  test::TempDir dir;
  auto p = dir.path() / "old.stl";
  {
    auto c = Connection::open_raw(p);
    c.executescript(
        "CREATE TABLE basket_items (id TEXT PRIMARY KEY, question_id TEXT NOT NULL, source_db TEXT NOT NULL,"
        " question_type TEXT, sort_order INTEGER DEFAULT 0, content_opc TEXT, answer_opc TEXT, analysis_opc TEXT);"
        "INSERT INTO basket_items (id, question_id, source_db, content_opc) VALUES"
        " ('i1', 'q1', 's', '<w:p><w:r><w:t>x</w:t></w:r></w:p>');");
  }
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed.
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while threads run. Exceptions are caught
    // inside the thread, since one that escapes a thread ends the program.
    threads.emplace_back([&, i] {
      try {
        auto c = detail::get_conn(p);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  // Both the error strings and the file may be read only after the threads have finished.
  for (auto& t : threads) t.join();
  for (auto& e : errors) EXPECT_EQ(e, "");
  auto items = list_basket_items(p);
  ASSERT_EQ(items.size(), 1u);
  // The filled-in hash shows that the upgrade was really done, not merely that no thread failed.
  EXPECT_EQ(items[0]["content_hash"], compute_hash("<w:p><w:r><w:t>x</w:t></w:r></w:p>"));
}

TEST(BasketSchema, FileWithoutItemsTableIsLeftAloneByTheOpen) {
  test::TempDir dir;
  auto p = dir.path() / "empty.stl";
  { auto c = detail::get_conn(p); }
  // An open adds no tables to a file without basket_items, so opening some other database by
  // mistake does not turn it into a basket.
  EXPECT_TRUE(tables_of(p).empty());
  create_basket_db(p);
  EXPECT_TRUE(tables_of(p).count("exam_history"));
}

TEST(BasketSchema, NotADatabaseFailsWithStorageError) {
  test::TempDir dir;
  auto p = dir.path() / "junk.stl";
  // A full 4096 bytes of text, because SQLite accepts an empty file as a new database and would
  // not fail on it.
  test::write_file(p, std::string(4096, 'x'));
  EXPECT_THROW(detail::get_conn(p), DatabaseError);
  EXPECT_THROW(list_basket_items(p), DatabaseError);
}

// ---- items -------------------------------------------------------------------

class BasketItems : public ::testing::Test {
 protected:
  // Each test gets a new folder and an empty basket, so the first position handed out is 1.
  void SetUp() override { create_basket_db(stl); }
  test::TempDir dir;
  fs::path stl = dir.path() / "default.stl";
};

TEST_F(BasketItems, SameQuestionAndBankIsOneItemWhateverThePathSpelling) {
  auto first = add_basket_item(stl, "q1", "/banks/Math.lqbx", "单选题", frag("一"), frag("A"), std::nullopt, 5.0);
  // For a new item the flag is absent, not false, so callers have to test for the key or read it
  // with a default.
  EXPECT_FALSE(first.contains("already_in_basket"));
  EXPECT_EQ(first["sort_order"], 1);
  EXPECT_EQ(first["score"], 5.0);
  // The path is stored as its key, not as typed, which is what makes later spellings comparable.
  EXPECT_EQ(first["source_db"], norm_path_key(std::string("/banks/Math.lqbx")));
  // The first three spellings give one key once normalised. The last still differs in case where
  // the platform keeps case, and is matched by the comparison in SQL.
  for (const char* spelling : {"/banks/Math.lqbx", "/banks//Math.lqbx", "/banks/x/../Math.lqbx",
                               "/BANKS/math.lqbx" /* NOCASE comparison */}) {
    // The content differs from the held item, so the match rests on question id and bank, and the
    // new content is not stored.
    auto again = add_basket_item(stl, "q1", spelling, std::nullopt, frag("other content"));
    EXPECT_EQ(again["id"], first["id"]) << spelling;
    EXPECT_EQ(again["already_in_basket"], true);
  }
  EXPECT_EQ(list_basket_items(stl).size(), 1u);
}

TEST_F(BasketItems, ContentDuplicatesAndEmptyContent) {
  auto a = add_basket_item(stl, "q1", "/b/a.lqbx", std::nullopt, frag("同一内容"));
  auto dup = add_basket_item(stl, "q9", "/b/other.lqbx", std::nullopt, frag("同一内容"));
  EXPECT_EQ(dup["id"], a["id"]);
  // The caller gets the item already held, with its own question id q1, not the q9 that was asked
  // for.
  EXPECT_EQ(dup["question_id"], "q1");
  EXPECT_EQ(dup["already_in_basket"], true);
  // Same question id from another bank with other content: a second item.
  auto b = add_basket_item(stl, "q1", "/b/other.lqbx", std::nullopt, frag("别的内容"));
  EXPECT_FALSE(b.contains("already_in_basket"));
  // Questions without content are never content duplicates.
  auto e1 = add_basket_item(stl, "e1", "/b/a.lqbx");
  // Missing content and empty content both store an empty hash. If that hash took part in the
  // duplicate test, e2 would be taken for e1.
  auto e2 = add_basket_item(stl, "e2", "/b/a.lqbx", std::nullopt, std::string(""));
  EXPECT_EQ(e1["content_hash"], "");
  EXPECT_EQ(e2["content_hash"], "");
  EXPECT_NE(e1["id"], e2["id"]);
  EXPECT_EQ(list_basket_items(stl).size(), 4u);
}

// The content test is the bank's duplicate rule: the same text hash of stem,
// answer and analysis, and the same formulas and pictures. So x² typed as a
// character and as a formula are two questions; a question two banks hold is
// one; two questions one bank holds side by side stay two.
TEST_F(BasketItems, TheContentTestIsTheBanksDuplicateRule) {
  // The raised run and the character ² have the same text hash, so the table below expects these
  // two to be one question.
  const std::string raised = "<w:p><w:r><w:t>化简 x</w:t></w:r><w:r><w:rPr><w:vertAlign w:val=\"superscript\"/>"
                             "</w:rPr><w:t>2</w:t></w:r></w:p>";
  const std::string formula = "<w:p><w:r><w:t>化简 </w:t></w:r><m:oMath><m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e>"
                              "<m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup></m:oMath></w:p>";
  const std::string picture = "<w:p><w:r><w:t>看图</w:t></w:r><w:r><w:drawing><a:blip r:embed=\"rId5\"/>"
                              "</w:drawing></w:r></w:p>";
  // The lookup answers any picture id with the same bytes. data is captured by value because the
  // returned function outlives the parameter.
  auto bytes = [](std::string data) -> ImageLookup {
    return [data](const std::string&) -> std::optional<std::string> { return data; };
  };
  auto holds = [](std::set<std::string> ids) {
    return [ids](const std::string& id) { return ids.count(id) > 0; };
  };
  // The constructor lets a case leave out the answer and the bank view. A default view means
  // nothing is known about pictures or about what the bank holds.
  struct Add {
    Add(std::string q, std::string b, std::string c, std::string a = "", BankView v = {})
        : qid(std::move(q)), bank(std::move(b)), content(std::move(c)), answer(std::move(a)), view(std::move(v)) {}
    std::string qid, bank, content, answer;
    BankView view;
  };
  struct Case {
    const char* name;
    Add first, second;
    bool same;
  };
  // The last two cases differ in one fact. When the bank holds both a and b, equal text is
  // deliberate and both stay; when it holds b alone, a is an old entry for the same question and b
  // is refused.
  const std::vector<Case> cases = {
      {"a question of two banks", {"a", "/b/甲.lqbx", frag("化简 x²"), frag("4")}, {"b", "/b/乙.lqbx", frag("化简 x²"), frag("4")}, true},
      {"x² as a character and as a raised run", {"a", "/b/甲.lqbx", frag("化简 x²")}, {"b", "/b/乙.lqbx", raised}, true},
      {"x² as a character and as a formula", {"a", "/b/甲.lqbx", frag("化简 x²")}, {"b", "/b/乙.lqbx", formula}, false},
      {"x² as a raised run and as a formula", {"a", "/b/甲.lqbx", raised}, {"b", "/b/乙.lqbx", formula}, false},
      {"the same stem, another answer", {"a", "/b/甲.lqbx", frag("化简 x²"), frag("4")}, {"b", "/b/乙.lqbx", frag("化简 x²"), frag("5")}, false},
      {"the same stem, other picture bytes",
       {"a", "/b/甲.lqbx", picture, "", {bytes("PNG-1"), {}}}, {"b", "/b/乙.lqbx", picture, "", {bytes("PNG-2"), {}}}, false},
      {"the same picture bytes", {"a", "/b/甲.lqbx", picture, "", {bytes("PNG-1"), {}}},
       {"b", "/b/乙.lqbx", picture, "", {bytes("PNG-1"), {}}}, true},
      {"picture bytes unknown on one side", {"a", "/b/甲.lqbx", picture, "", {bytes("PNG-1"), {}}},
       {"b", "/b/乙.lqbx", picture}, true},
      {"two questions the bank holds side by side", {"a", "/b/甲.lqbx", frag("化简 x²")},
       {"b", "/b/甲.lqbx", raised, "", {{}, holds({"a", "b"})}}, false},
      {"a question the bank no longer holds", {"a", "/b/甲.lqbx", frag("化简 x²")},
       {"b", "/b/甲.lqbx", raised, "", {{}, holds({"b"})}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing also removes pictures. Otherwise the bytes stored for question a in one case would
    // be compared in the next.
    clear_basket(stl);
    auto add = [&](const Add& a) {
      auto answer = a.answer.empty() ? std::nullopt : std::optional<std::string>(a.answer);
      return add_basket_item(stl, a.qid, a.bank, std::nullopt, a.content, answer, std::nullopt, 0.0, a.view);
    };
    Json first = add(c.first);
    // The first side's pictures are the basket's copies, as an add leaves them.
    if (c.first.view.pictures)
      add_basket_media_batch(stl, c.first.qid, {{"rId5", "p.png", *c.first.view.pictures("rId5")}}, c.first.bank);
    // The view passed here describes the incoming question. The held side is read from the basket,
    // which is why the first question's pictures were stored above.
    Json second = add(c.second);
    EXPECT_EQ(second.value("already_in_basket", false), c.same) << second.dump();
    if (c.same) {
      EXPECT_EQ(second["id"], first["id"]);
    }
    EXPECT_EQ(list_basket_items(stl).size(), c.same ? 1u : 2u);
  }
}

TEST_F(BasketItems, PositionsOrderingReorderAndScore) {
  auto a = add_basket_item(stl, "a", "/b.lqbx");
  auto b = add_basket_item(stl, "b", "/b.lqbx");
  auto c = add_basket_item(stl, "c", "/b.lqbx");
  // Positions need not be unique or gapless: b and c share 3, and a at 7 goes last. The unknown id
  // is ignored and does not stop the other moves.
  reorder_basket(stl, {{a["id"], 7}, {b["id"], 3}, {"no-such-item", 1}, {c["id"], 3}});
  auto items = list_basket_items(stl);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], b["id"]);  // equal positions keep insertion order
  EXPECT_EQ(items[1]["id"], c["id"]);
  EXPECT_EQ(items[2]["id"], a["id"]);
  // A new item goes after the highest position, 7 + 1 = 8, not after the item count.
  EXPECT_EQ(add_basket_item(stl, "d", "/b.lqbx")["sort_order"], 8);
  EXPECT_TRUE(update_basket_item_score(stl, a["id"], 2.5));
  // Setting the same score again still succeeds: the result tells whether the item exists, not
  // whether the value changed.
  EXPECT_TRUE(update_basket_item_score(stl, a["id"], 2.5));
  EXPECT_FALSE(update_basket_item_score(stl, "nope", 1));
  EXPECT_EQ(list_basket_items(stl)[2]["score"], 2.5);
}

TEST_F(BasketItems, RemoveKeepsImagesWhileTheQuestionIsStillHeld) {
  auto a = add_basket_item(stl, "q1", "/b/a.lqbx", std::nullopt, frag("甲"));
  auto b = add_basket_item(stl, "q1", "/b/b.lqbx", std::nullopt, frag("乙"));
  add_basket_media_batch(stl, "q1", {{"rId1", "a.png", "AAA"}}, std::string("/b/a.lqbx"));
  // Same question id and same picture id as the line before, so the bank alone keeps the two rows
  // apart.
  add_basket_media_batch(stl, "q1", {{"rId1", "b.png", "BBB"}}, std::string("/b/b.lqbx"));
  EXPECT_FALSE(remove_basket_item(stl, "no-such-item"));
  EXPECT_EQ(list_basket_items(stl).size(), 2u);
  EXPECT_TRUE(remove_basket_item(stl, a["id"]));
  auto media = get_basket_media_batch(stl, {"q1"}, std::string("/b/b.lqbx"));
  EXPECT_EQ(media["q1"]["rId1"].data, "BBB");
  // Removing the item of one bank deletes that bank's pictures, while those of the other bank were
  // still found just above.
  EXPECT_TRUE(get_basket_media_batch(stl, {"q1"}, std::string("/b/a.lqbx")).empty());
  EXPECT_TRUE(remove_basket_item(stl, b["id"]));
  // Asked without a bank, which would find pictures of any bank: with the last item gone, none
  // remain.
  EXPECT_TRUE(get_basket_media_batch(stl, {"q1"}).empty());
}

TEST_F(BasketItems, ImagesOfTwoBanksWithOneQuestionIdStaySeparate) {
  add_basket_item(stl, "q1", "/b/a.lqbx", std::nullopt, frag("甲"));
  add_basket_item(stl, "q1", "/b/b.lqbx", std::nullopt, frag("乙"));
  EXPECT_EQ(add_basket_media_batch(stl, "q1", {{"rId1", "a1.png", "A1"}, {"rId2", "a2.png", "A2"}},
                                   std::string("/b/a.lqbx")),
            2);
  // Written with a doubled slash and read back below with a single one, so pictures must use the
  // same path key as items.
  EXPECT_EQ(add_basket_media_batch(stl, "q1", {{"rId1", "b1.png", "B1"}}, std::string("/b//b.lqbx")), 1);
  auto a = get_basket_media_batch(stl, {"q1"}, std::string("/b/a.lqbx"));
  EXPECT_EQ(a["q1"].size(), 2u);
  EXPECT_EQ(a["q1"]["rId1"].data, "A1");
  auto b = get_basket_media_batch(stl, {"q1"}, std::string("/b/b.lqbx"));
  EXPECT_EQ(b["q1"].size(), 1u);
  EXPECT_EQ(b["q1"]["rId1"].filename, "b1.png");
}

TEST_F(BasketItems, MediaBatchReplacesAsAWholeAndFailsAtomically) {
  add_basket_media_batch(stl, "q1", {{"rId1", "1.png", "one"}, {"rId2", "2.png", "two"}});
  add_basket_media_batch(stl, "q2", {{"rId1", "x.png", "x"}});
  // An empty batch does nothing and returns 0; it is not a way to delete a question's pictures.
  EXPECT_EQ(add_basket_media_batch(stl, "q1", {}), 0);
  EXPECT_EQ(get_basket_media_batch(stl, {"q1"})["q1"].size(), 2u);
  // The second rId9 breaks the key after the batch has begun. The two old pictures must still be
  // there afterwards, so removing them and inserting the new ones is one transaction.
  EXPECT_THROW(add_basket_media_batch(stl, "q1", {{"rId9", "9.png", "9"}, {"rId9", "9b.png", "9b"}}),
               IntegrityError);
  EXPECT_EQ(get_basket_media_batch(stl, {"q1"})["q1"].size(), 2u);
  add_basket_media_batch(stl, "q1", {{"rId3", "3.png", "three"}});
  // The repeated q1 yields one entry and the unknown id yields none, so four ids give a map of
  // two.
  auto all = get_basket_media_batch(stl, {"q1", "q2", "q1", "none"});
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["q1"].size(), 1u);
  EXPECT_EQ(all["q1"]["rId3"].data, "three");
  EXPECT_EQ(all["q2"]["rId1"].data, "x");
  // An empty id list never opens the file.
  EXPECT_TRUE(get_basket_media_batch(dir.path() / "missing" / "x.stl", {}).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(BasketItems, ClearDeletesItemsAndImagesOnly) {
  // The result is the number of items deleted, so clearing an empty basket returns 0 and is no
  // error.
  EXPECT_EQ(clear_basket(stl), 0);
  add_basket_item(stl, "a", "/b.lqbx");
  add_basket_item(stl, "b", "/b.lqbx");
  add_basket_media_batch(stl, "a", {{"rId1", "1.png", "1"}});
  {
    auto c = detail::get_conn(stl);
    c.execute("INSERT INTO basket_settings (key, value, updated_at) VALUES ('exam_settings', '{}', 'now')");
    c.commit();
  }
  EXPECT_EQ(clear_basket(stl), 2);
  EXPECT_TRUE(list_basket_items(stl).empty());
  EXPECT_TRUE(get_basket_media_batch(stl, {"a"}).empty());
  auto c = detail::get_conn(stl);
  // The settings row survives, so a user who empties the basket keeps the paper's title and
  // options.
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM basket_settings")->as_int(), 1);
}

TEST(BasketClear, ThreeFailuresRaiseWithTheLastErrorNested) {
  test::TempDir dir;
  auto p = dir.path() / "junk.stl";
  // A file that can never be opened as a database makes each attempt fail the same way, so the
  // retries are used up.
  test::write_file(p, std::string(4096, 'x'));
  try {
    clear_basket(p);
    FAIL() << "expected an error";
  } catch (const DatabaseError&) {
    // Handlers are tried in order, and this one stands first so that an unwrapped storage error is
    // reported as a failure.
    FAIL() << "should be a runtime error of the store";
  } catch (const Error& e) {
    // rfind with position 0 is a test for the beginning of the string. What follows the prefix is
    // the cause's own text, which varies.
    EXPECT_EQ(std::string(e.what()).rfind("清空试题篮失败（已重试 3 次）: ", 0), 0u) << e.what();
    try {
      // Throws the stored cause again if there is one. If there is none it simply returns, and the
      // next line fails the test.
      std::rethrow_if_nested(e);
      FAIL() << "no nested cause";
    } catch (const DatabaseError&) {
    }
  }
}

}  // namespace
}  // namespace larkspan::db
