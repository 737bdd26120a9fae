/*
 * Checks how media files are stored for a question, keyed by question id and rid, and read back
 * for one question or for several at once. Writes and deletes run either on a connection of their
 * own or on one passed by the caller, and the tests pin down who ends the transaction in each
 * case. A batch is stored whole or not at all.
 */
#include "larkspan/db/media.h"

#include <gtest/gtest.h>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/question_edit.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

// Two questions with different texts exist before each test, because media rows need a question to
// refer to.
class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    bank = dir.path() / "media.lqbx";
    create_question_db(bank);
    NewQuestion a;
    a.content_opc = "<w:t>一</w:t>";
    q1 = add_question(bank, a)["id"];
    NewQuestion b;
    b.content_opc = "<w:t>二</w:t>";
    q2 = add_question(bank, b)["id"];
  }
  test::TempDir dir;
  std::filesystem::path bank;
  std::string q1, q2;
  // The length is given because the bytes contain zeros: without it the string would end at the
  // first zero, after 8 of the 11 bytes.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11);
};

TEST_F(Media, AddReplaceAndRead) {
  EXPECT_EQ(add_question_media_batch(bank, q1, {{"rId4", "image1.png", png}, {"rId5", "image2.jpeg", "J"}}), 2);
  // A known rid is replaced, file name and data together, and counts as one written item; rId5 is
  // left alone.
  EXPECT_EQ(add_question_media_batch(bank, q1, {{"rId4", "new.emf", "E"}}), 1);
  auto m = get_question_media(bank, q1);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["rId4"], (MediaFile{"new.emf", "E"}));
  EXPECT_EQ(m["rId5"], (MediaFile{"image2.jpeg", "J"}));
  // A rid listed twice is written twice; the later one wins.
  EXPECT_EQ(add_question_media_batch(bank, q2, {{"rId4", "a.png", png}, {"rId4", "b.png", "B"}}), 2);
  // q1 has an rId4 too, but the question id is part of the key, so the two do not collide.
  EXPECT_EQ(get_question_media(bank, q2)["rId4"], (MediaFile{"b.png", "B"}));
  EXPECT_TRUE(get_question_media(bank, "nobody").empty());
}

TEST_F(Media, BytesSurviveUnchanged) {
  std::string all;
  // Covers each byte value, among them zero and bytes that are not valid UTF-8. The type check
  // matters because SQLite could hold the data as text as well.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  add_question_media_batch(bank, q1, {{"rId1", "x.bin", all}});
  EXPECT_EQ(get_question_media(bank, q1)["rId1"].data, all);
  auto c = detail::get_conn(bank);
  EXPECT_EQ(c.query_value("SELECT typeof(data) FROM question_media")->as_text(), "blob");
}

TEST_F(Media, UnknownQuestionLeavesNothingAndPassedConnectionStaysUsable) {
  EXPECT_THROW(add_question_media_batch(bank, "ghost", {{"rId1", "a.png", "A"}}), IntegrityError);
  auto c = detail::get_conn(bank);
  // On a borrowed connection the failed call must undo its work without closing the connection or
  // leaving a transaction open. The count of 1 at the end shows that no row of the two failed
  // calls survived.
  EXPECT_THROW(add_question_media_batch(bank, "ghost", {{"rId1", "a.png", "A"}, {"rId2", "b.png", "B"}}, &c),
               IntegrityError);
  EXPECT_TRUE(c.is_open());
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(add_question_media_batch(bank, q1, {{"rId1", "a.png", "A"}}, &c), 1);
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM question_media")->as_int(), 1);
}

TEST_F(Media, AllOrNothing) {
  // The second question id is valid, but one item of the call fails: nothing stays.
  auto c = detail::get_conn(bank);
  // The trigger refuses the second item after the first has been inserted, so the first has to be
  // rolled back.
  c.execute("CREATE TRIGGER no_bad BEFORE INSERT ON question_media WHEN NEW.rid = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  c.close();
  EXPECT_THROW(add_question_media_batch(bank, q1, {{"rId1", "a.png", "A"}, {"bad", "b.png", "B"}}), DatabaseError);
  EXPECT_TRUE(get_question_media(bank, q1).empty());
}

TEST_F(Media, EmptyListsDoNotOpenTheBank) {
  auto missing = dir.path() / "none" / "x.lqbx";
  // Opening a bank would create its folder, so the folder's absence shows that both calls returned
  // early.
  EXPECT_EQ(add_question_media_batch(missing, "q", {}), 0);
  EXPECT_TRUE(get_questions_media_batch(missing, {}).empty());
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

TEST_F(Media, BatchReadGroupsByQuestion) {
  add_question_media_batch(bank, q1, {{"rId4", "a.png", "A"}, {"rId9", "b.png", "B"}});
  // The repeated id does not double the files, and q2, which has none, gets no entry in the map.
  auto all = get_questions_media_batch(bank, {q1, q2, q1});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[q1].size(), 2u);
  EXPECT_EQ(all[q1]["rId9"].filename, "b.png");
}

TEST_F(Media, DeleteOwnOrInCallersTransaction) {
  add_question_media_batch(bank, q1, {{"rId4", "a.png", "A"}});
  {
    auto c = detail::get_conn(bank);
    c.begin();
    // Inside the caller's transaction the delete does not commit, so the rollback brings the file
    // back. Without a connection argument the delete is final when it returns.
    EXPECT_EQ(delete_question_media(bank, q1, &c), 1);
    c.rollback();
  }
  EXPECT_EQ(get_question_media(bank, q1).size(), 1u);
  EXPECT_EQ(delete_question_media(bank, q1), 1);
  EXPECT_TRUE(get_question_media(bank, q1).empty());

  add_question_media_batch(bank, q2, {{"rId4", "a.png", "A"}});
  EXPECT_TRUE(delete_question(bank, q2));
  // Nothing is left to delete, since the media rows went with their question.
  EXPECT_EQ(delete_question_media(bank, q2), 0);
}

}  // namespace
}  // namespace larkspan::db
