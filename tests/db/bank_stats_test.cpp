/*
 * Checks the figures reported for a bank, mostly by writing rows and meta values straight into its
 * file so that cached counts can be absent, out of step or malformed. get_bank_stats takes each
 * cached count if there is one, and otherwise counts the rows and stores the result;
 * get_export_info counts the questions afresh. The fixture's helpers commit on a connection of
 * their own, so what they write is visible to the function called next.
 */
#include "larkspan/db/bank_stats.h"

#include <gtest/gtest.h>

#include <cmath>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

class BankStats : public ::testing::Test {
 protected:
  void SetUp() override {
    bank = dir.path() / "stats.lqbx";
    create_question_db(bank, std::string("物理"), std::string("高一"));
  }
  // Rows written directly, so the cached counts stay absent.
  void q(const std::string& id, const std::string& created, const Value& type, const Value& diff,
         const std::string& html = "") {
    auto c = detail::get_conn(bank);
    // The hash is built from the id so that rows differ, and one value serves as both creation and
    // update time. The tests pass single digits, which sort correctly as text.
    c.execute("INSERT INTO questions (id, hash, content_html, question_type, difficulty, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              {id, "h" + id, html.empty() ? "题" + id : html, type, diff, created, created});
    c.commit();
  }
  void meta(const std::string& key, const Value& v) {
    auto c = detail::get_conn(bank);
    if (v.is_null() && key.empty()) return;
    c.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES (?, ?)", {key, v});
    c.commit();
  }
  test::TempDir dir;
  std::filesystem::path bank;
};

TEST_F(BankStats, EmptyBank) {
  auto s = get_bank_stats(bank);
  // Comparing the dumped text also fixes the order of the keys and the form of empty results, {}
  // for distributions and [] for the list.
  EXPECT_EQ(s.dump(), R"({"question_count":0,"knowledge_count":0,"usage_count":0,"type_distribution":{},)"
                      R"("difficulty_distribution":{},"recent_questions":[]})");
}

TEST_F(BankStats, MissingCacheIsCountedAndWrittenBack) {
  q("a", "1", "单选题", "简单");
  q("b", "2", "单选题", "");
  q("c", "3", Value(), "困难");
  q("d", "4", "", "简单");
  q("e", "5", "填空题", "简单");
  q("f", "6", "单选题", Value());
  q("g", "7", "填空题", "困难", "<w:p><w:r><w:t>" + std::string(90, 'z') + "</w:t></w:r></w:p>");
  auto s = get_bank_stats(bank);
  EXPECT_EQ(s["question_count"], 7);
  // Rows a, b and f make three and e and g make two; c has a null type and d an empty one, and
  // neither is counted. Difficulty works alike: b and f drop out.
  EXPECT_EQ(s["type_distribution"].dump(), R"({"单选题":3,"填空题":2})");
  EXPECT_EQ(s["difficulty_distribution"].dump(), R"({"简单":3,"困难":2})");
  ASSERT_EQ(s["recent_questions"].size(), 5u);
  // Only the five newest of the seven rows are listed, newest first, so g leads and c closes the
  // list.
  EXPECT_EQ(s["recent_questions"][0]["id"], "g");
  // The preview is cut to 80 characters of the 90 in the row, with the markup removed first.
  EXPECT_EQ(s["recent_questions"][0]["preview"], std::string(80, 'z'));
  EXPECT_EQ(s["recent_questions"][4]["id"], "c");
  auto m = get_bank_meta(bank);
  EXPECT_EQ(m["question_count"], "7");
  EXPECT_EQ(m["knowledge_count"], "0");

  // From now on the cache is trusted as it stands.
  meta("question_count", "9");
  EXPECT_EQ(get_bank_stats(bank)["question_count"], 9);
  // The export ignores the cached 9 and reports the seven rows.
  EXPECT_EQ(get_export_info(bank)["question_count"], 7);
}

TEST_F(BankStats, OnlyOneCachedCount) {
  q("a", "1", "x", "y");
  meta("knowledge_count", "4");
  auto s = get_bank_stats(bank);
  EXPECT_EQ(s["question_count"], 1);
  // There are no knowledge points in the file, so 4 can only come from the cache. Each count is
  // looked up separately, and a missing one does not cause the other to be recounted.
  EXPECT_EQ(s["knowledge_count"], 4);
  EXPECT_EQ(get_bank_meta(bank)["knowledge_count"], "4");
  EXPECT_EQ(get_bank_meta(bank)["question_count"], "1");
}

TEST_F(BankStats, CachedCountThatIsNoIntegerIsAValueError) {
  for (const char* bad : {"", "7.5", "seven", "0x10"}) {
    SCOPED_TRACE(bad);
    meta("question_count", bad);
    // This count is valid, so the error must come from question_count.
    meta("knowledge_count", "0");
    EXPECT_THROW(get_bank_stats(bank), ValueError);
    // The malformed value stays as it was; the failed call does not replace it with a fresh count.
    EXPECT_EQ(get_bank_meta(bank)["question_count"], bad);
  }
}

TEST_F(BankStats, ExportInfo) {
  NewQuestion nq;
  nq.content_opc = "<w:t>一</w:t>";
  std::string id = add_question(bank, nq)["id"];
  add_question_media_batch(bank, id, {{"rId1", "a.png", "A"}, {"rId2", "b.png", "B"}});
  auto c = detail::get_conn(bank);
  // With these keys gone, the export must still list both fields, as empty text.
  c.execute("DELETE FROM bank_meta WHERE key IN ('author', 'created_at')");
  c.commit();
  c.close();
  auto info = get_export_info(bank);
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "author", "bank_version", "question_count",
                                            "knowledge_count", "media_count", "created_at", "estimated_size_mb"}));
  EXPECT_EQ(info["name"], "物理");
  EXPECT_EQ(info["description"], "高一");
  EXPECT_EQ(info["author"], "");
  EXPECT_EQ(info["created_at"], "");
  EXPECT_EQ(info["bank_version"], "0.5.13");
  EXPECT_EQ(info["question_count"], 1);
  EXPECT_EQ(info["media_count"], 2);
  EXPECT_GT(info["estimated_size_mb"].get<double>(), 0.0);
}

TEST_F(BankStats, ExportInfoWithoutMediaTableAndFileSizes) {
  // Sizes: a plain file of 1 MiB, then with a half-MiB log beside it.
  auto plain = dir.path() / "sized.db";
  {
    auto raw = Connection::open_raw(plain);
    raw.executescript("PRAGMA journal_mode=DELETE; CREATE TABLE bank_meta (key TEXT PRIMARY KEY, value TEXT);"
                      "CREATE TABLE questions (id TEXT); CREATE TABLE knowledge_points (id TEXT);");
  }
  // Growing the file pads it with zeros after the database pages. SQLite still reads it, and the
  // size is exactly 1 MiB.
  std::filesystem::resize_file(plain, 1048576);
  auto sized = get_export_info(plain);
  EXPECT_EQ(sized["media_count"], 0);  // no question_media table at all
  EXPECT_DOUBLE_EQ(sized["estimated_size_mb"].get<double>(), 1.0);  // no side files once closed

  // While another connection keeps the file open, its side files count too.
  auto holder = detail::connect_wal(plain);
  // The long id forces more than 200000 bytes into the log, and the open holder keeps the side
  // files from being removed.
  holder.execute("INSERT INTO questions (id) VALUES (?)", {std::string(200000, 'x')});
  holder.commit();
  auto with_log = get_export_info(plain);
  std::filesystem::path wal = plain, shm = plain;
  wal += "-wal";
  shm += "-shm";
  ASSERT_TRUE(std::filesystem::exists(wal));
  const double bytes = static_cast<double>(std::filesystem::file_size(plain) + std::filesystem::file_size(wal) +
                                           std::filesystem::file_size(shm));
  EXPECT_GT(bytes, 1048576.0 + 200000.0);
  // The size is rounded to two decimals: 1300000 bytes would be 1.2398 MiB and give 1.24.
  EXPECT_DOUBLE_EQ(with_log["estimated_size_mb"].get<double>(), std::round(bytes / 1048576.0 * 100.0) / 100.0);
}

}  // namespace
}  // namespace larkspan::db
