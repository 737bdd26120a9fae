/*
 * Checks how images reach a generated exam paper: which source is asked for each question's media,
 * and what a paper built from a basket file contains. The cache test replaces both sources with
 * lambdas that record their calls, so it can assert who was asked, for which ids and in what
 * order. The basket tests use a real basket in a temporary directory, then read the written
 * archive back and pass it to pandoc as an independent reader. Expected bytes come from the same
 * fixture that was put into the basket.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "larkspan/db/basket.h"
#include "larkspan/word_gen/exam_paper.h"
#include "docx_util.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {
namespace {

using testing::item;
using testing::para;

// One text run and one drawing that refers to rId5. That reference is what makes a question need
// media; the plain paragraphs from para have none.
const std::string kImg =
    "<w:p xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><w:r><w:t>看图</w:t></w:r><w:r><w:drawing>"
    "<a:blip r:embed=\"rId5\"/></w:drawing></w:r></w:p>";

// Media for a single picture under rId5, the id that kImg refers to, as a pair of file name and
// bytes.
MediaMap one(const std::string& name, const std::string& bytes) {
  MediaMap m;
  m.set("rId5", {name, bytes});
  return m;
}

TEST(MediaCache, BanksThenBasketFallback) {
  test::TempDir dir;
  std::string bank_a = (dir.path() / "a.lqbx").string();
  std::string bank_b = (dir.path() / "b.lqbx").string();
  std::string basket = (dir.path() / "basket.stl").string();
  // The files can stay empty because the lambdas supply the media; they only have to exist so that
  // the paths count as present.
  for (const auto& f : {bank_a, bank_b, basket}) test::write_file(f, "");
  std::string gone = (dir.path() / "gone.lqbx").string();

  std::vector<std::pair<std::string, std::vector<std::string>>> bank_calls;
  std::vector<std::vector<std::string>> basket_calls;
  ExamDataSources src;
  src.bank_batch = [&](const std::string& db, const std::vector<std::string>& ids) {
    bank_calls.emplace_back(db, ids);
    QuestionMediaCache c;
    // Both banks answer for the same question id with different file names, so the name left in
    // the cache shows which one won.
    if (db == bank_a) c["shared"] = one("from_a.png", "A");
    if (db == bank_b) {
      c["shared"] = one("from_b.png", "B");
    }
    return c;
  };
  src.basket_batch = [&](const std::string&, const std::vector<std::string>& ids) {
    basket_calls.push_back(ids);
    QuestionMediaCache c;
    c["q_gone"] = one("basket.png", "K");
    return c;
  };
  QuestionItem i1 = item("shared", "choice", kImg);
  i1.source_db = bank_a;
  QuestionItem i2 = item("shared", "choice", kImg);
  i2.source_db = bank_b;
  QuestionItem i3 = item("q_gone", "choice", kImg);
  i3.source_db = gone;
  QuestionItem i4 = item("", "choice", kImg);  // keyed by its basket id
  i4.id = "item-4";
  QuestionItem i5 = item("plain", "choice", para("无图"));
  i5.source_db = gone;

  // The first two items go to their own banks. The third names a bank that is gone, and the fourth
  // has an image but no bank, so both fall to the basket. The fifth has no image and is looked up
  // nowhere, though its bank is gone too.
  auto cache = build_question_media_cache({i1, i2, i3, i4, i5}, basket, src);
  ASSERT_EQ(bank_calls.size(), 2u);  // the missing bank is never opened
  EXPECT_EQ(bank_calls[0].first, bank_a);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(cache.at("shared").find("rId5")->first, "from_b.png");  // the later bank wins
  ASSERT_EQ(basket_calls.size(), 1u);
  // The basket is asked once for everything still missing, in item order, with the item's own id
  // standing in for the empty question id.
  EXPECT_EQ(basket_calls[0], (std::vector<std::string>{"q_gone", "item-4"}));
  EXPECT_EQ(cache.at("q_gone").find("rId5")->first, "basket.png");
  EXPECT_FALSE(cache.count("plain"));

  basket_calls.clear();
  // An empty path, a directory and a file that does not exist all mean there is no basket to ask.
  for (const std::string& no_basket : {std::string(), dir.path().string(), (dir.path() / "none.stl").string()}) {
    build_question_media_cache({i3}, no_basket, src);
  }
  EXPECT_TRUE(basket_calls.empty());

  // An exception from one bank must not stop the paper: the error stays inside the cache builder.
  ExamDataSources failing = src;
  failing.bank_batch = [](const std::string&, const std::vector<std::string>&) -> QuestionMediaCache {
    throw std::runtime_error("not a bank");
  };
  EXPECT_NO_THROW(build_question_media_cache({i1}, basket, failing));
}

TEST(FromBasket, RealBasketWithImageCopiesOfADeletedBank) {
  test::TempDir dir;
  std::string stl = (dir.path() / "basket.stl").string();
  // The bank is never created, nor is its folder, so the picture can only come from the copy
  // stored in the basket under q1 and rId5.
  std::string deleted_bank = (dir.path() / "banks" / "物理.lqbx").string();
  db::create_basket_db(stl);
  db::add_basket_item(stl, "q1", deleted_bank, std::string("choice"), kImg, para("答案A"), std::nullopt);
  db::add_basket_item(stl, "q2", deleted_bank, std::nullopt, para("第二题"), std::nullopt, std::nullopt);
  db::add_basket_media_batch(stl, "q1", {{"rId5", "图.png", test::read_file(testing::fixture("dot.png"))}},
                             deleted_bank);
  std::string out = (dir.path() / "out" / "paper.docx").string();
  auto r = generate_exam_from_basket(stl, out);
  ASSERT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_EQ(r.media_files_copied, 1);
  EXPECT_EQ(r.dead_rids_count, 0);
  EXPECT_FALSE(fs::exists(deleted_bank));
  // Generating must not leave a new bank or folder behind at the recorded path.
  EXPECT_FALSE(fs::exists(dir.path() / "banks"));
  auto entries = testing::read_zip(r.output_path);
  // The picture gets a generated name inside the package, whatever it was called in the basket,
  // and its bytes must be unchanged.
  EXPECT_EQ(testing::entry(entries, "word/media/image1.png"), test::read_file(testing::fixture("dot.png")));
  // Needs pandoc on the PATH. The output path is quoted because the command goes through a shell.
  auto [rc, text] = testing::run("pandoc -f docx -t plain " + testing::quote(r.output_path));
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("看图"), std::string::npos);
  EXPECT_NE(text.find("未知题型"), std::string::npos);  // a null type reads as unknown
}

TEST(FromBasket, EmptyBasket) {
  test::TempDir dir;
  std::string stl = (dir.path() / "basket.stl").string();
  db::create_basket_db(stl);
  auto r = generate_exam_from_basket(stl, (dir.path() / "p.docx").string());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errors, std::vector<std::string>{"Basket is empty - no items to generate exam from"});
  // A basket without items is reported as an error in the result, and no document is written.
  EXPECT_FALSE(fs::exists(dir.path() / "p.docx"));
}

}  // namespace
}  // namespace larkspan::word_gen
