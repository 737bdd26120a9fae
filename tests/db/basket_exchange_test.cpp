/*
 * Moves baskets between .stl files and checks what arrives: exporting a basket or one of its
 * snapshots, importing in replace or merge mode, and previewing a file before import. The fixture
 * gives each test a filled source and an empty target, so a test sets up just the conflict it
 * needs. Results are read back through the ordinary store functions and, where rows must be
 * counted, through a raw connection. The failure tests record the target's items before the call
 * and compare them afterwards, which shows that an import is applied whole or not at all.
 */
#include "larkspan/db/basket_exchange.h"
#include "larkspan/db/conn_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/exam_settings.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/snapshots.h"
#include "larkspan/db/store.h"
#include "larkspan/db/user_config.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

// The text decides the content hash, so two items built from the same text count as content
// duplicates in a merge.
std::string frag(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// Reads through a raw connection, so counting does not run the upgrade that the ordinary open
// performs. The table name is joined into the SQL because SQLite cannot bind a name as a
// parameter.
int64_t count(const fs::path& p, const std::string& table) {
  auto c = Connection::open_raw(p, true);
  return c.query_value("SELECT COUNT(*) FROM " + table)->as_int();
}

// Members are initialised in declaration order: dir has to stay above src and dst, whose paths are
// built from it.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    create_basket_db(src);
    create_basket_db(dst);
    add_basket_item(src, "q1", "/b/a.lqbx", "单选题", frag("甲"), frag("A"), std::nullopt, 3.0);
    add_basket_item(src, "q2", "/b/a.lqbx", "填空题", frag("乙"));
    add_basket_item(src, "q3", "/b/b.lqbx", std::nullopt, frag("丙"));
    add_basket_media_batch(src, "q1", {{"rId1", "1.png", "img"}}, std::string("/b/a.lqbx"));
    // The history row and the snapshot are here to be left behind: the export test expects neither
    // in the file.
    add_exam_history(src, std::nullopt, "旧卷", {"q1"});
    create_basket_snapshot(src, std::string("快照"));
    create_exam_config(src, "旧配置");
    // Created second, so this is the config an export has to pick over the one before it.
    create_exam_config(src, "新配置", false, true);
    // include_analysis is left out on purpose, so a preview has to find its value outside the
    // saved settings.
    save_basket_settings(src, Json{{"title", "导出的卷"}, {"include_answer", false}});
  }
  test::TempDir dir;
  fs::path src = dir.path() / "src.stl";
  fs::path dst = dir.path() / "dst.stl";
};

TEST_F(Exchange, ExportCarriesItemsNewestConfigSettingsAndPicturesOnly) {
  // Neither folder exists yet, so the export has to create both levels.
  auto out = dir.path() / "new" / "folder" / "out.stl";
  Json r = export_basket_to_stl(src, out);
  EXPECT_EQ(r["target_path"], out.string());
  EXPECT_EQ(r["question_count"], 3);
  // Without a write-ahead log beside it, the file is complete by itself and can be copied or sent
  // alone.
  EXPECT_FALSE(fs::exists(out.string() + "-wal"));
  // Nothing but the exported file is left in its folder.
  size_t others = 0;
  // Counts each entry that is not the exported file, so a leftover temporary file fails the test
  // whatever its name.
  for (auto& e : fs::directory_iterator(out.parent_path())) others += (e.path() != out);
  EXPECT_EQ(others, 0u);
  EXPECT_EQ(count(out, "basket_items"), 3);
  EXPECT_EQ(count(out, "exam_configs"), 1);
  EXPECT_EQ(count(out, "basket_media"), 1);
  EXPECT_EQ(count(out, "exam_history"), 0);
  EXPECT_EQ(count(out, "basket_snapshots"), 0);
  // Compares whole items, so ids, positions, scores and hashes must survive the export, not just
  // the question content.
  EXPECT_EQ(list_basket_items(out), list_basket_items(src));
  Json p = preview_stl_basket(out);
  EXPECT_EQ(p, (Json{{"question_count", 3}, {"title", "导出的卷"}, {"include_answer", false},
                     {"include_analysis", true}}));
}

TEST_F(Exchange, ExportReplacesAnExistingFileAndItsSideFiles) {
  // An earlier basket file, with side files left by a program that died.
  auto out = dir.path() / "out.stl";
  create_basket_db(out);
  // Closes the connections kept for this path first. Otherwise a live connection could still be
  // using the side files that the next lines overwrite with junk.
  detail::close_cached_conns(out);
  test::write_file(out.string() + "-wal", std::string(100, 'w'));
  test::write_file(out.string() + "-shm", std::string(100, 's'));
  create_basket_db(dir.path() / "empty.stl");
  Json r = export_basket_to_stl(dir.path() / "empty.stl", out);
  // An empty basket is a valid export: it yields a readable file with zero questions, not an
  // error.
  EXPECT_EQ(r["question_count"], 0);
  EXPECT_FALSE(fs::exists(out.string() + "-wal"));
  EXPECT_FALSE(fs::exists(out.string() + "-shm"));
  EXPECT_EQ(preview_stl_basket(out)["question_count"], 0);
  EXPECT_EQ(preview_stl_basket(out)["title"], "");
}

TEST_F(Exchange, ExportNeverOverwritesItsSourceOrABank) {
  auto bank = dir.path() / "math.lqbx";
  create_question_db(bank, std::string("数学"));
  auto bank_as_stl = dir.path() / "bank_copy.stl";
  fs::copy_file(bank, bank_as_stl);
  // The second target is the source spelled through a "." step, so comparing path strings would
  // miss it. The last is a bank under the .stl suffix, so the refusal cannot rest on the file
  // name.
  for (const fs::path& target : {src, dir.path() / "." / "src.stl", bank, bank_as_stl}) {
    EXPECT_THROW(export_basket_to_stl(src, target), ValueError) << target;
  }
  // The active basket is refused before anything is read or written.
  const fs::path active = DEFAULT_BASKET_PATH();
  // The machine running the test may or may not have an active basket, so the check is that its
  // presence does not change.
  const bool existed = fs::exists(active);
  EXPECT_THROW(export_basket_to_stl(src, active), ValueError);
  EXPECT_EQ(fs::exists(active), existed);
  EXPECT_EQ(get_bank_meta(bank)["name"], "数学");
  EXPECT_EQ(list_basket_items(src).size(), 3u);
  auto snap = create_basket_snapshot(src, std::string("s"));
  // The snapshot export needs the same guard: writing over src would destroy the basket that holds
  // the snapshot.
  EXPECT_THROW(export_snapshot_to_stl(src, snap["id"], src), ValueError);
  EXPECT_EQ(list_basket_items(src).size(), 3u);
}

TEST_F(Exchange, SnapshotExport) {
  Json snap = create_basket_snapshot(src, std::string("导出快照"));
  // Emptying the basket after the snapshot means the three questions found later can come from the
  // snapshot alone.
  clear_basket(src);
  auto out = dir.path() / "snap.stl";
  // An unknown snapshot id is an empty result, not an exception, and must be noticed before the
  // target file is created.
  EXPECT_EQ(export_snapshot_to_stl(src, "no-such-snapshot", out), std::nullopt);
  EXPECT_FALSE(fs::exists(out));
  auto r = export_snapshot_to_stl(src, snap["id"], out);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["question_count"], 3);
  EXPECT_EQ(list_basket_items(out).size(), 3u);
  EXPECT_EQ(get_basket_settings(out)["title"], "导出的卷");
  EXPECT_EQ(preview_stl_basket(out)["include_analysis"], true);
}

TEST_F(Exchange, ReplaceImportGivesTheSameBasket) {
  // The target starts with its own item and config, so the equality checks below also prove that
  // replace removes them.
  add_basket_item(dst, "old", "/b/x.lqbx");
  create_exam_config(dst, "目标配置");
  auto file = dir.path() / "x.stl";
  export_basket_to_stl(src, file);
  Json r = import_basket_from_stl(file, dst, "replace");
  EXPECT_EQ(r, (Json{{"mode", "replace"}, {"imported_count", 3}, {"skipped_count", 0}}));
  EXPECT_EQ(list_basket_items(dst), list_basket_items(src));
  EXPECT_EQ(get_basket_settings(dst)["title"], "导出的卷");
  // One row, not two: the target's config is deleted and the file brings just its newest one.
  EXPECT_EQ(count(dst, "exam_configs"), 1);
  auto c = Connection::open_raw(dst, true);
  EXPECT_EQ(c.query_value("SELECT title FROM exam_configs")->as_text(), "新配置");
}

TEST_F(Exchange, ReplaceFromFileWithoutSettingsKeepsTargetSettings) {
  auto bare = dir.path() / "bare.stl";
  create_basket_db(bare);
  add_basket_item(bare, "z", "/b/z.lqbx");
  save_basket_settings(dst, Json{{"title", "目标"}});
  create_exam_config(dst, "目标配置");
  // The file has neither settings nor a config, and the two are treated differently: the target's
  // settings stay, while its config is deleted with nothing put in its place.
  import_basket_from_stl(bare, dst, "replace");
  EXPECT_EQ(get_basket_settings(dst)["title"], "目标");
  EXPECT_EQ(count(dst, "exam_configs"), 0);
}

TEST_F(Exchange, MergeSkipsKnownQuestionsAndNumbersTheRest) {
  auto t1 = add_basket_item(dst, "q1", "/b/a.lqbx", std::nullopt, frag("不同内容"));  // same position
  add_basket_item(dst, "qx", "/b/z.lqbx", std::nullopt, frag("丙"));                  // same content as q3
  // Moves the first item to position 7, so the highest position is 7 and the one imported question
  // must land at 7 + 1 = 8.
  reorder_basket(dst, {{t1["id"], 7}});
  create_exam_config(dst, "目标配置");
  // A mode that is not exactly "replace" merges here, and the result echoes the string as given.
  // Of the three source items, q1 is known by question and bank, q3 by content, and q2 is new: one
  // imported, two skipped.
  Json r = import_basket_from_stl(src, dst, "merge anything");
  EXPECT_EQ(r["mode"], "merge anything");
  EXPECT_EQ(r["imported_count"], 1);
  EXPECT_EQ(r["skipped_count"], 2);
  auto items = list_basket_items(dst);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items.back()["question_id"], "q2");
  EXPECT_EQ(items.back()["sort_order"], 8);
  auto c = Connection::open_raw(dst, true);
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM exam_configs")->as_int(), 1);
  // A merge keeps the config the target already has, yet the settings checked below are taken from
  // the source.
  EXPECT_EQ(c.query_value("SELECT title FROM exam_configs")->as_text(), "目标配置");
  c.close();
  EXPECT_EQ(get_basket_settings(dst)["title"], "导出的卷");
  // A second merge imports nothing.
  Json again = import_basket_from_stl(src, dst, "merge");
  // q2 joined in the first merge, so now each of the three source items is already known.
  EXPECT_EQ(again["imported_count"], 0);
  EXPECT_EQ(again["skipped_count"], 3);
}

TEST_F(Exchange, MergeIntoEmptyBasketNumbersFromOneAndTakesTheConfig) {
  import_basket_from_stl(src, dst, "merge");
  auto items = list_basket_items(dst);
  ASSERT_EQ(items.size(), 3u);
  // With no position to continue from, numbering starts at 1 and follows the source order.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(items[i]["sort_order"], i + 1);
  EXPECT_EQ(count(dst, "exam_configs"), 1);
  EXPECT_EQ(get_basket_media_batch(dst, {"q1"}), get_basket_media_batch(src, {"q1"}));
}

// The rid in r:embed is what ties a fragment to a picture row, so tests must store the picture
// under the same id.
std::string frag_with_picture(const std::string& text, const std::string& rid) {
  return "<w:p><w:r><w:t>" + text + "</w:t></w:r><w:r><w:drawing><a:blip r:embed=\"" + rid +
         "\"/></w:drawing></w:r></w:p>";
}

// A basket file carries the pictures of its questions: the basket's own
// copies, and where the basket has none of a picture a fragment names, the
// source bank's; the bank is not needed where the file is imported.
TEST_F(Exchange, PicturesTravelWithTheFile) {
  auto bank = dir.path() / "banks" / "源.lqbx";
  create_question_db(bank);
  NewQuestion q;
  q.content_opc = frag_with_picture("图一", "rId3");
  q.answer_opc = frag_with_picture("答一", "rId4");
  const std::string kept = add_question(bank, q)["id"].get<std::string>();
  q.content_opc = frag_with_picture("图二", "rId5");
  // q is reused for the second question, so the answer naming rId4 has to be dropped or it would
  // be carried along.
  q.answer_opc.reset();
  const std::string fetched = add_question(bank, q)["id"].get<std::string>();
  add_question_media_batch(bank, kept, {{"rId3", "a.png", "bank-a"}, {"rId4", "b.png", "bank-b"}});
  // No fragment names rId9, yet it is expected in the export: once a question's pictures are
  // fetched from its bank, the whole set is taken.
  add_question_media_batch(bank, fetched, {{"rId5", "c.png", "bank-c"}, {"rId9", "d.png", "unreferenced"}});

  auto basket = dir.path() / "basket.stl";
  create_basket_db(basket);
  add_basket_item(basket, kept, bank.string(), std::string("选择题"), frag_with_picture("图一", "rId3"),
                  frag_with_picture("答一", "rId4"));
  add_basket_item(basket, fetched, bank.string(), std::string("选择题"), frag_with_picture("图二", "rId5"));
  // This bank file does not exist. The export must still succeed and simply have no picture for
  // the item.
  add_basket_item(basket, "gone", (dir.path() / "gone.lqbx").string(), std::nullopt, frag_with_picture("无源", "rId7"));
  // The basket's copy of the first question (its own bytes) wins over the bank's.
  add_basket_media_batch(basket, kept, {{"rId3", "a.png", "basket-a"}, {"rId4", "b.png", "basket-b"}},
                         bank.string());

  auto file = dir.path() / "带图.stl";
  export_basket_to_stl(basket, file);
  auto snap = create_basket_snapshot(basket, std::string("s"));
  auto snap_file = dir.path() / "快照带图.stl";
  export_snapshot_to_stl(basket, snap["id"], snap_file);
  // With the bank and its side files gone, pictures found from here on must come from the basket
  // files. Removing a file that is not there is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(bank.string() + suffix);

  const std::map<std::string, QuestionMedia> expected = {
      {kept, {{"rId3", {"a.png", "basket-a"}}, {"rId4", {"b.png", "basket-b"}}}},
      {fetched, {{"rId5", {"c.png", "bank-c"}}, {"rId9", {"d.png", "unreferenced"}}}},
  };
  // Asking for "gone" as well shows that a question without pictures has no entry in the map, not
  // an empty one.
  EXPECT_EQ(get_basket_media_batch(file, {kept, fetched, "gone"}), expected);
  EXPECT_EQ(get_basket_media_batch(snap_file, {kept, fetched, "gone"}), expected);

  // A replacing import takes the file's pictures, over stale ones of the same key.
  add_basket_media_batch(dst, fetched, {{"rId5", "c.png", "stale"}}, bank.string());
  import_basket_from_stl(file, dst, "replace");
  EXPECT_EQ(get_basket_media_batch(dst, {kept, fetched}), expected);

  // A merge adds the pictures of the items it adds and keeps what the basket holds.
  auto merged = dir.path() / "merged.stl";
  create_basket_db(merged);
  add_basket_item(merged, kept, bank.string(), std::string("选择题"), frag_with_picture("图一", "rId3"));
  add_basket_media_batch(merged, kept, {{"rId3", "a.png", "mine"}}, bank.string());
  Json r = import_basket_from_stl(file, merged, "merge");
  // The first question is already held and skipped; the fetched one and "gone" are added, which
  // makes two.
  EXPECT_EQ(r["imported_count"], 2);
  auto got = get_basket_media_batch(merged, {kept, fetched});
  // The skipped question does not gain rId4 from the file either: pictures are not filled in for
  // items the merge leaves alone.
  EXPECT_EQ(got[kept], (QuestionMedia{{"rId3", {"a.png", "mine"}}}));
  EXPECT_EQ(got[fetched], expected.at(fetched));
}

TEST_F(Exchange, BadFilesGiveClearErrorsAndLeaveTheBasketUnchanged) {
  add_basket_item(dst, "keep", "/b/k.lqbx");
  save_basket_settings(dst, Json{{"title", "保持"}});
  const auto before = list_basket_items(dst);

  auto junk = dir.path() / "junk.stl";
  test::write_file(junk, std::string(4096, 'j'));
  // A valid database without the basket tables, so this case gets past the file format and fails
  // on the missing schema.
  auto no_tables = dir.path() / "plain.stl";
  {
    auto c = Connection::open_raw(no_tables);
    c.execute("CREATE TABLE other (x)");
  }
  auto missing = dir.path() / "missing.stl";

  for (const auto& bad : {junk, no_tables}) {
    for (const char* mode : {"replace", "merge"}) {
      try {
        import_basket_from_stl(bad, dst, mode);
        // ADD_FAILURE records the failure and goes on, so the remaining files and modes still run;
        // FAIL would leave the test here.
        ADD_FAILURE() << "no error for " << bad;
      } catch (const DatabaseError& e) {
        // The user may have picked the wrong file, so the message has to name it.
        EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
      }
    }
    EXPECT_THROW(preview_stl_basket(bad), DatabaseError);
  }
  EXPECT_THROW(import_basket_from_stl(missing, dst, "replace"), FileNotFoundError);
  EXPECT_THROW(preview_stl_basket(missing), FileNotFoundError);
  // Opening a missing path with SQLite's default flags would create an empty file, so this checks
  // that neither call did.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(list_basket_items(dst), before);
  EXPECT_EQ(get_basket_settings(dst)["title"], "保持");

  // A damaged stored settings value in the source: a value error, nothing written.
  {
    auto c = detail::get_conn(src);
    c.execute("UPDATE basket_settings SET value = '{oops' WHERE key = 'exam_settings'");
    c.commit();
  }
  // The damaged JSON must be found before the target's rows are replaced, or undone with them: the
  // items stay as they were.
  EXPECT_THROW(import_basket_from_stl(src, dst, "replace"), ValueError);
  EXPECT_EQ(list_basket_items(dst), before);
}

TEST_F(Exchange, FailedImportPartWayLeavesTargetUnchanged) {
  // The target already uses the id of the source's second item for another
  // question: the merge fails on the key after inserting the first item.
  auto items = list_basket_items(src);
  {
    auto c = detail::get_conn(dst);
    // The row has no content and another question and bank, so neither duplicate test skips the
    // source's q2. Its insert then meets the primary key, after q1 has gone in.
    c.execute("INSERT INTO basket_items (id, question_id, source_db, sort_order) VALUES (?, 'other', '/o', 1)",
              {items[1]["id"].get<std::string>()});
    c.commit();
  }
  const auto before = list_basket_items(dst);
  EXPECT_THROW(import_basket_from_stl(src, dst, "merge"), IntegrityError);
  // q1 must be rolled back too, although its own insert succeeded.
  EXPECT_EQ(list_basket_items(dst), before);
}

TEST_F(Exchange, PreviewPrefersSettingsTitleAndConfigFlags) {
  auto f = dir.path() / "p.stl";
  create_basket_db(f);
  create_exam_config(f, "配置标题", true, false);
  EXPECT_EQ(preview_stl_basket(f)["title"], "配置标题");
  {
    auto c = detail::get_conn(f);
    // A stored title wins even when empty, because the key is present. The number 1 must come out
    // as true, and include_answer is absent, so its value comes from outside the settings.
    c.execute("INSERT INTO basket_settings VALUES ('exam_settings', '{\"title\": \"\", \"include_analysis\": 1}', 'x')");
    c.commit();
  }
  Json p = preview_stl_basket(f);
  EXPECT_EQ(p["title"], "");
  EXPECT_EQ(p["include_answer"], true);
  EXPECT_EQ(p["include_analysis"], true);
}

}  // namespace
}  // namespace larkspan::db
