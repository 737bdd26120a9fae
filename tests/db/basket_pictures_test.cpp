#include "larkspan/db/basket_pictures.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

std::string frag(const std::string& text, const std::string& rid = "") {
  std::string p = "<w:p><w:r><w:t>" + text + "</w:t></w:r>";
  if (!rid.empty()) p += "<w:r><w:drawing><a:blip r:embed=\"" + rid + "\"/></w:drawing></w:r>";
  return p + "</w:p>";
}

Json item(const std::string& qid, const fs::path& bank, const std::string& stem, const std::string& answer = "") {
  return Json{{"question_id", qid}, {"source_db", bank.string()}, {"content_opc", stem}, {"answer_opc", answer}};
}

class BasketPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    create_question_db(bank);
    create_basket_db(basket);
    NewQuestion q;
    q.content_opc = frag("图一", "rId3");
    q.answer_opc = frag("答一", "rId4");
    both = add_question(bank, q)["id"].get<std::string>();
    q.content_opc = frag("图二", "rId5");
    q.answer_opc.reset();
    one = add_question(bank, q)["id"].get<std::string>();
    // The bank also holds a picture no fragment names (rId9): a copy takes it too.
    add_question_media_batch(bank, both, {{"rId3", "a.png", "bank-a"}, {"rId4", "b.png", "bank-b"}});
    add_question_media_batch(bank, one, {{"rId5", "c.png", "bank-c"}, {"rId9", "d.png", "bank-d"}});
  }
  std::map<std::string, QuestionMedia> held(const std::vector<std::string>& ids) {
    return get_basket_media_batch(basket, ids);
  }
  test::TempDir dir;
  fs::path bank = dir.path() / "源.lqbx";
  fs::path basket = dir.path() / "篮.stl";
  std::string both, one;
};

TEST_F(BasketPictures, ItemPictureIdsAreEveryNamedIdOnceInOrder) {
  Json it = {{"content_opc", frag("a", "rId7") + frag("b", "rId2")},
             {"answer_opc", frag("c", "rId7")},
             {"analysis_opc", nullptr}};
  EXPECT_EQ(item_picture_ids(it), (std::vector<std::string>{"rId7", "rId2"}));
  EXPECT_TRUE(item_picture_ids(Json{{"content_opc", frag("无图")}}).empty());
}

// A question newly added takes every picture its bank holds for it, named or
// not, over older copies of that question from that bank; an item naming no
// picture, and one whose bank is gone, take nothing and open nothing.
TEST_F(BasketPictures, AllTakesTheBanksPicturesOverOlderCopies) {
  Basket b(basket);
  add_basket_media_batch(b, one, {{"rId5", "c.png", "stale"}, {"rId8", "old.png", "dropped"}}, bank.string());
  const fs::path gone = dir.path() / "已删除.lqbx";
  CopiedPictures r = copy_source_pictures(
      b, {item(one, bank, frag("图二", "rId5")), item("plain", bank, frag("无图")), item("x", gone, frag("x", "rId1"))},
      PictureTake::all);
  EXPECT_TRUE(r.failures.empty());
  ASSERT_EQ(r.copied.size(), 1u);
  EXPECT_EQ(r.copied[0].question_id, one);
  EXPECT_EQ(r.copied[0].source_db, bank.string());
  EXPECT_EQ(r.total(), 2);
  EXPECT_EQ(held({one, "plain", "x"}),
            (std::map<std::string, QuestionMedia>{{one, {{"rId5", {"c.png", "bank-c"}}, {"rId9", {"d.png", "bank-d"}}}}}));
  EXPECT_FALSE(fs::exists(gone));
}

// Filling what is lacking keeps every copy the basket holds (its own bytes
// win) and reads the bank only for items naming a picture it has no copy of,
// of their bank or stored without one.
TEST_F(BasketPictures, LackingKeepsHeldCopiesAndTakesOnlyWhatIsMissing) {
  Basket b(basket);
  add_basket_media_batch(b, both, {{"rId3", "a.png", "mine-a"}}, bank.string());  // rId4 missing
  add_basket_media_batch(b, one, {{"rId5", "c.png", "no-bank"}});                  // held without a bank
  CopiedPictures r = copy_source_pictures(
      b, {item(both, bank, frag("图一", "rId3"), frag("答一", "rId4")), item(one, bank, frag("图二", "rId5"))},
      PictureTake::lacking);
  EXPECT_TRUE(r.failures.empty());
  ASSERT_EQ(r.copied.size(), 1u);
  EXPECT_EQ(r.copied[0].question_id, both);
  EXPECT_EQ(r.total(), 1);
  auto got = held({both, one});
  EXPECT_EQ(got[both], (QuestionMedia{{"rId3", {"a.png", "mine-a"}}, {"rId4", {"b.png", "bank-b"}}}));
  EXPECT_EQ(got[one], (QuestionMedia{{"rId5", {"c.png", "no-bank"}}}));
  // Run again: nothing is lacking any more.
  EXPECT_EQ(copy_source_pictures(b, {item(both, bank, frag("图一", "rId3"), frag("答一", "rId4"))},
                                 PictureTake::lacking)
                .total(),
            0);
}

// A copy held for the same question id from another bank is not this
// item's: the item's own bank gives its pictures.
TEST_F(BasketPictures, ACopyOfAnotherBankDoesNotCountAsHeld) {
  Basket b(basket);
  add_basket_media_batch(b, one, {{"rId5", "c.png", "other-bank"}}, (dir.path() / "别的.lqbx").string());
  const std::vector<BasketPicture> held_copies = stored_basket_pictures(b.conn(), {one});
  ASSERT_EQ(held_copies.size(), 1u);
  SourcePictures s = source_pictures({item(one, bank, frag("图二", "rId5"))}, held_copies, PictureTake::lacking);
  ASSERT_EQ(s.pictures.size(), 2u);
  EXPECT_EQ(s.pictures[0].rid, "rId5");
  EXPECT_EQ(s.pictures[0].data, "bank-c");
  EXPECT_EQ(s.pictures[0].source_db, norm_path_key(bank.string()));
}

// A bank that cannot be read is reported with the questions it was read
// for, and the other banks still give their pictures.
TEST_F(BasketPictures, AnUnreadableBankIsReportedAndTheOthersGoOn) {
  Basket b(basket);
  const fs::path broken = dir.path() / "坏.lqbx";
  CopiedPictures r = copy_source_pictures(
      b, {item("q", broken, frag("x", "rId1")), item(one, bank, frag("图二", "rId5"))}, PictureTake::all,
      [&](const std::string& src) -> Bank* {
        if (src == broken.string()) throw DatabaseError("file is not a database");
        return nullptr;  // the others are opened as usual
      });
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].source_db, broken.string());
  EXPECT_EQ(r.failures[0].question_ids, std::vector<std::string>{"q"});
  EXPECT_NE(r.failures[0].error.find("not a database"), std::string::npos);
  EXPECT_EQ(r.total(), 2);
}

}  // namespace
}  // namespace larkspan::db
