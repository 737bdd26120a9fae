#include "larkspan/db/import_commits.h"

#include <gtest/gtest.h>

#include <chrono>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

// A long import: questions written in runs on one connection, the bank's
// cached counts refreshed once at the end, and what other connections see.
class ImportRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bank_ = dir_.path() / "import.lqbx";
    create_question_db(bank_);
  }
  // Seen through a connection of its own, as another program would.
  int64_t stored(const std::string& table = "questions") {
    Connection c = detail::get_conn(bank_);
    return c.query_value("SELECT COUNT(*) FROM " + table)->as_int();
  }
  std::string cached_count() { return get_bank_meta(bank_).value("question_count", std::string("(none)")); }
  static NewQuestion stem(const std::string& text) {
    NewQuestion q;
    q.content_opc = "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
    return q;
  }
  test::TempDir dir_;
  fs::path bank_;
};

TEST_F(ImportRunsTest, RunsCommitTogetherARefusedQuestionUndoesOnlyItselfAndCountsComeOnce) {
  Connection conn = detail::get_conn(bank_);
  add_question(bank_, stem("已有"), &conn);
  ASSERT_EQ(cached_count(), "1");
  {
    CachedStatsBatch counts(conn);
    ImportCommits commits(conn, 2, std::chrono::hours(1));
    commits.next();
    add_question(bank_, stem("一"), &conn);
    commits.stored();
    EXPECT_EQ(stored(), 1) << "a run is not visible before its commit";

    commits.next();
    EXPECT_THROW(add_question(bank_, stem("已有"), &conn), IntegrityError);
    EXPECT_TRUE(conn.in_transaction()) << "the refused question ended the run";
    EXPECT_EQ(commits.take_lost(), 0u);

    commits.next();  // the run held two questions: committed, a new one opens
    EXPECT_EQ(stored(), 2);
    EXPECT_EQ(stored("change_log"), 2);
    Json third = add_question(bank_, stem("三"), &conn);
    commits.stored();
    // Pictures join the run as well; a refused batch leaves the question.
    add_question_media_batch(bank_, third["id"].get<std::string>(), {{"rId1", "image1.png", "PNG"}}, &conn);
    EXPECT_THROW(add_question_media_batch(bank_, "no-such-question", {{"rId1", "a.png", "x"}}, &conn),
                 IntegrityError);
    EXPECT_TRUE(conn.in_transaction());
    EXPECT_EQ(cached_count(), "1") << "counted again before the batch ended";
    commits.commit();
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(stored(), 3);
    EXPECT_EQ(stored("question_media"), 1);
    EXPECT_EQ(cached_count(), "1");
  }
  EXPECT_EQ(cached_count(), "3");
}

TEST_F(ImportRunsTest, ARunThatSqliteRolledBackIsReportedLost) {
  Connection conn = detail::get_conn(bank_);
  ImportCommits commits(conn, 100, std::chrono::hours(1));
  commits.next();
  add_question(bank_, stem("一"), &conn);
  commits.stored();
  commits.next();
  add_question(bank_, stem("二"), &conn);
  commits.stored();
  // What SQLite does to the whole transaction on a full disk or an I/O error.
  conn.rollback();
  EXPECT_EQ(commits.take_lost(), 2u);
  EXPECT_EQ(commits.take_lost(), 0u) << "reported once";

  commits.next();
  add_question(bank_, stem("三"), &conn);
  commits.stored();
  commits.commit();
  EXPECT_EQ(commits.take_lost(), 0u);
  EXPECT_EQ(stored(), 1);
}

TEST_F(ImportRunsTest, ARunStillOpenAtTheEndIsKept) {
  {
    Connection conn = detail::get_conn(bank_);
    {
      ImportCommits commits(conn, 100, std::chrono::hours(1));
      commits.next();
      add_question(bank_, stem("一"), &conn);
      commits.stored();
    }
    EXPECT_FALSE(conn.in_transaction());
  }
  EXPECT_EQ(stored(), 1);
}

}  // namespace
}  // namespace larkspan::db
