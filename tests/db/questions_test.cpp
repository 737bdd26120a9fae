/*
 * Checks how questions are hashed, added and looked up, and what each addition leaves in the
 * links, the change log and the bank's counts. The hash tests work on fragments alone. The others
 * add questions to a fresh bank with two knowledge points and read the result back, mostly over
 * separate connections, so they see what was committed. Refused additions are checked against the
 * state before them, and the last tests cover a connection that the caller passes in and a
 * transaction that the caller owns.
 */
#include "larkspan/db/questions.h"

#include <gtest/gtest.h>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

// Expected digests were computed independently (hashlib, unicodedata NFKC,
// html.unescape) from the hashing rule, not from this code.
TEST(ContentHash, GoldenVectors) {
  // The name only labels a failure; the digest is the expected hash in lower-case hex.
  struct Case {
    const char* name;
    std::string fragment;
    const char* digest;
  };
  // Several cases come in pairs that share a digest: full-width and plain letters, a radical and
  // its ideograph, one image named once or twice, split runs and the joined "2+x=?". An empty
  // fragment and markup without text have different digests. Entities are decoded once, so
  // "&amp;lt;" becomes "&lt;" and goes no further. Image ids sort as text, with rId10 before rId2.
  const std::vector<Case> cases = {
      {"worked example", "<w:p><w:r><w:t>abc</w:t></w:r></w:p>",
       "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc"},
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"markup without text or image", "<w:p><w:pPr/></w:p>",
       "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {"full-width letters", "<w:p><w:r><w:t>ＡＢＣ１２３</w:t></w:r></w:p>",
       "3781b78bfdf497f614264e892bad2a49f123f7eec137e84bae516f46310cc081"},
      {"plain letters", "<w:p><w:r><w:t>ABC123</w:t></w:r></w:p>",
       "3781b78bfdf497f614264e892bad2a49f123f7eec137e84bae516f46310cc081"},
      {"kangxi radical", "<w:p><w:r><w:t>\u2fbc中</w:t></w:r></w:p>",
       "bde30e2393ef920d34e91eb16becb6d4aa98a21326b8372c3a3f0ce6926741f2"},
      {"standard ideograph", "<w:p><w:r><w:t>高中</w:t></w:r></w:p>",
       "bde30e2393ef920d34e91eb16becb6d4aa98a21326b8372c3a3f0ce6926741f2"},
      {"entity references decoded once",
       "<w:p><w:r><w:t>a &amp; b &lt;c&gt; &#x4E2D;&#20013; &amp;lt; &nbsp;</w:t></w:r></w:p>",
       "ee59335891b69239843f9d9845c5ac61bc3bd4b7d6ea3e01bb76e5ab149da77f"},
      {"image only", "<w:p><w:r><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing></w:r></w:p>",
       "48c476ce83dfc6f4653d60e84f18c0bce8f43fd27bb196a1a7079584dca72b51"},
      {"image referenced twice", "<w:p><w:r><a:blip r:embed=\"rId5\"/><a:blip r:embed=\"rId5\"/></w:r></w:p>",
       "48c476ce83dfc6f4653d60e84f18c0bce8f43fd27bb196a1a7079584dca72b51"},
      {"other image", "<w:p><w:r><w:drawing><a:blip r:embed=\"rId7\"/></w:drawing></w:r></w:p>",
       "4f2f7cf3960a127ec8ae8da5762a4ceddbc797b72c3484f83e57fce3a50ac573"},
      {"ids sorted as text",
       "<w:p><w:r><w:t>图</w:t><a:blip r:embed=\"rId2\"/><a:blip r:embed=\"rId10\"/></w:r></w:p>",
       "1852a6ca99d585ee87a0d875b02b2f12c09c5b9ca7d70229368113911c63cf72"},
      {"forms that do not count",
       "<w:p><w:tbl><w:tc><w:r><w:tab/><a:t>drawn</a:t><w:t xml:space=\"preserve\"> x </w:t></w:r></w:tc>"
       "</w:tbl><v:imagedata r:id=\"rId3\"/><a:blip r:embed='rId4'/><a:blip r:embed = \"rId6\"/></w:p>",
       "8b22d1a3b87f54e0c08139ad4ffe528c68c10714fd3d8d442d00d65cadc8ff9b"},
      {"self-closing text element", "<w:p><w:r><w:t/>x<w:t>y</w:t></w:r></w:p>",
       "122bb74e1641e3eb1f9b7a204449a998c617131bf282e1f9fc8dd702dd0d74c0"},
      {"math and split runs",
       "<w:p><w:r><w:t>2+</w:t></w:r><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath><w:r><w:rPr><w:b/></w:rPr>"
       "<w:t>=?</w:t></w:r></w:p>",
       "9e1b0c3fc46f0f52f2d4d320b67dd4b3e2f13a515c615944ed25876ce97e1858"},
      {"one run with the joined text", "<w:t>2+x=?</w:t>",
       "9e1b0c3fc46f0f52f2d4d320b67dd4b3e2f13a515c615944ed25876ce97e1858"},
      {"line break inside text", "<w:p><w:r><w:t>a\nb</w:t></w:r></w:p>",
       "691a9f61dcbf4af9424ac754760b099a743e3f2a63141cadc8597dd847f7ffe2"},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_hash(c.fragment), c.digest) << c.name;
}

TEST(ContentHash, LayoutAndFormattingDoNotMatter) {
  const std::string base = compute_hash("<w:p><w:r><w:t>题干</w:t></w:r></w:p>");
  // Paragraph ids, run formatting and the xml:space attribute add nothing to the hash.
  EXPECT_EQ(compute_hash("<w:p w14:paraId=\"1A2B\"><w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">题干</w:t></w:r></w:p>"),
            base);
  // Text split over two runs hashes as if joined; the line break and blanks between the runs lie
  // outside w:t and are ignored.
  EXPECT_EQ(compute_hash("<w:p><w:r><w:t>题</w:t></w:r>\n  <w:r><w:t>干</w:t></w:r></w:p>"), base);
  // A blank inside w:t does count, so the text is not trimmed before hashing.
  EXPECT_NE(compute_hash("<w:p><w:r><w:t>题干 </w:t></w:r></w:p>"), base);
  // Not well-formed: still hashed as text.
  EXPECT_EQ(compute_hash("<w:t>abc</w:t><w:p"), compute_hash("<w:p><w:r><w:t>abc</w:t></w:r></w:p>"));
}

class QuestionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bank_ = dir_.path() / "q.lqbx";
    create_question_db(bank_);
    Connection c = detail::get_conn(bank_);
    // Links to kp1 and kp2 need these rows, since an unknown point is refused by the foreign key.
    c.executescript(
        "INSERT INTO knowledge_points (id, name, created_at, updated_at) VALUES "
        "('kp1', '函数', 't', 't'), ('kp2', '数列', 't', 't');");
  }
  // Reads the bank anew on each call, so snapshots taken before and after an operation can be
  // compared.
  Json meta() { return get_bank_meta(bank_); }
  // Opens a connection of its own, so it counts only committed rows. The statement must return a
  // row, as COUNT(*) does even on an empty table, because the result is used without a check.
  int64_t count(const std::string& sql) {
    Connection c = detail::get_conn(bank_);
    return c.query_value(sql)->as_int();
  }
  // Gives a question with nothing but a stem. The text goes into the markup unescaped, so it must
  // hold no "<" or "&"; different texts give different hashes, which lets several be added to one
  // bank.
  static NewQuestion stem(const std::string& text) {
    NewQuestion q;
    q.content_opc = "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
    return q;
  }
  test::TempDir dir_;
  fs::path bank_;
};

TEST_F(QuestionsTest, AddStoresRowLinksLogAndCounts) {
  NewQuestion q = stem("已知 f(x)=x²，求 f(2)");
  q.content_html = "已知 f(x)=x²，求 f(2)";
  q.answer = "4";
  q.question_type = "填空题";
  q.difficulty = "易";
  // kp1 is listed twice on purpose: the stored list keeps the repeat, while the link table gets
  // one row for each point.
  q.knowledge_point_ids = {"kp1", "kp2", "kp1"};
  q.custom_tags = Json{{"来源", "期中"}, {"年份", 2024}};
  q.changed_by = "parser";
  Json rec = add_question(bank_, q);

  // The record is walked in its own order, so this fixes both the names of the fields and their
  // sequence.
  const std::vector<std::string> keys = {"id", "hash", "content_html", "content_opc", "answer", "answer_opc",
                                         "analysis", "analysis_opc", "question_type", "difficulty", "chapter",
                                         "knowledge_point", "knowledge_point_ids", "custom_tags",
                                         "created_at", "updated_at"};
  std::vector<std::string> got;
  for (auto it = rec.begin(); it != rec.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(rec["hash"], compute_hash(*q.content_opc));
  EXPECT_EQ(rec["knowledge_point_ids"], "[\"kp1\", \"kp2\", \"kp1\"]");
  EXPECT_EQ(rec["custom_tags"], "{\"\\u6765\\u6e90\": \"\\u671f\\u4e2d\", \"\\u5e74\\u4efd\": 2024}");
  // Listing knowledge point ids does not fill in the chapter or knowledge_point fields.
  EXPECT_TRUE(rec["chapter"].is_null());
  EXPECT_TRUE(rec["knowledge_point"].is_null());
  EXPECT_TRUE(rec["answer_opc"].is_null());
  EXPECT_EQ(rec["created_at"], rec["updated_at"]);
  // The record returned by the addition must equal the one read back from the bank, nulls
  // included.
  EXPECT_EQ(get_question(bank_, rec["id"].get<std::string>()), rec);

  EXPECT_EQ(count("SELECT COUNT(*) FROM question_kp"), 2);
  Connection c = detail::get_conn(bank_);
  auto log = c.query_one("SELECT * FROM change_log");
  // Stops the test here if there is no entry, since the lines below read through the pointer.
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["table_name"].as_text(), "questions");
  EXPECT_EQ((*log)["record_id"].as_text(), rec["id"].get<std::string>());
  EXPECT_EQ((*log)["action"].as_text(), "CREATE");
  // A creation is logged as one entry for the whole record, with "*" in place of a field name and
  // no old value.
  EXPECT_EQ((*log)["field"].as_text(), "*");
  EXPECT_TRUE((*log)["old_value"].is_null());
  EXPECT_EQ((*log)["new_value"].as_text(), "已知 f(x)=x²，求 f(2)");
  EXPECT_EQ((*log)["changed_by"].as_text(), "parser");
  Json m = meta();
  // The counts in the bank's metadata are held as text, hence "1" and not 1.
  EXPECT_EQ(m["question_count"], "1");
  EXPECT_EQ(m["knowledge_count"], "2");
  EXPECT_TRUE(m.contains("last_modified_at"));
}

TEST_F(QuestionsTest, EmptyListsAndTagsStoreNoValueAndPreviewIsCut) {
  // 250 letters go in and the log keeps the first 200. No content_html is given, so the logged
  // text comes from the fragment without its markup.
  NewQuestion q = stem(std::string(250, 'a'));
  q.custom_tags = Json::object();
  Json rec = add_question(bank_, q);
  // An empty list and an empty object are both stored as null, not as "[]" or "{}".
  EXPECT_TRUE(rec["knowledge_point_ids"].is_null());
  EXPECT_TRUE(rec["custom_tags"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM question_kp"), 0);
  Connection c = detail::get_conn(bank_);
  EXPECT_EQ(c.query_value("SELECT new_value FROM change_log")->as_text(), std::string(200, 'a'));
  // With no changed_by given, the entry is put down to "user".
  EXPECT_EQ(c.query_value("SELECT changed_by FROM change_log")->as_text(), "user");
}

TEST_F(QuestionsTest, RefusedAdditionsLeaveNothingBehind) {
  Json first = add_question(bank_, stem("同一题"));
  // Taken after the first addition, so a refused one that touched a count or the modification time
  // would show as a difference.
  const Json meta_before = meta();

  struct Case {
    const char* name;
    NewQuestion q;
    const char* message_start;
  };
  NewQuestion dup = stem("同一题");
  NewQuestion bad_kp = stem("新题");
  // kp1 exists and the second id does not, so the addition fails although part of its links is
  // valid; the link count below must still be 0.
  bad_kp.knowledge_point_ids = {"kp1", "no-such-kp"};
  // The stem is new, so its hash does not collide and only the identifier can be the cause of the
  // refusal.
  NewQuestion dup_id = stem("另一题");
  dup_id.question_id = first["id"];
  const std::vector<Case> cases = {
      {"duplicate hash", dup, "UNIQUE constraint failed"},
      {"unknown knowledge point", bad_kp, "FOREIGN KEY constraint failed"},
      {"identifier in use", dup_id, "UNIQUE constraint failed"},
  };
  for (const Case& c : cases) {
    // Caught by hand rather than with EXPECT_THROW because the message is checked too: it tells a
    // repeated key from an unknown point.
    try {
      add_question(bank_, c.q);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const IntegrityError& e) {
      // rfind from position 0 tests whether the message starts with the expected words; what
      // follows them is left open.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << c.name << ": " << e.what();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 1) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log"), 1) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM question_kp"), 0) << c.name;
    EXPECT_EQ(meta(), meta_before) << c.name;
  }
  EXPECT_EQ(get_question(bank_, first["id"].get<std::string>()), first);
}

TEST_F(QuestionsTest, EmptyStemsCollideAndGivenHashIsStoredAsIs) {
  // With no stem the hash is that of empty input, the same digest as the "empty" case above, so a
  // bank can hold only one such question.
  NewQuestion empty;
  Json rec = add_question(bank_, empty);
  EXPECT_EQ(rec["hash"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(add_question(bank_, NewQuestion{}), IntegrityError);
  // Called with neither content nor hash, the check looks for the hash of the empty stem, which
  // the first addition stored.
  EXPECT_TRUE(check_hash_exists(bank_));

  NewQuestion given = stem("有自己的哈希");
  given.hash_value = "custom-hash";
  given.question_id = "my-id";
  Json r2 = add_question(bank_, given);
  EXPECT_EQ(r2["hash"], "custom-hash");
  EXPECT_EQ(r2["id"], "my-id");
  EXPECT_EQ(get_question_id_by_hash(bank_, "custom-hash"), "my-id");
  // The content is hashed for this check, but the question was stored under "custom-hash", so its
  // own stem does not find it.
  EXPECT_FALSE(check_hash_exists(bank_, *given.content_opc));
  EXPECT_TRUE(check_hash_exists(bank_, "", "custom-hash"));
  // A missing hash or id gives an empty optional, not an error.
  EXPECT_FALSE(get_question_id_by_hash(bank_, "nothing").has_value());
  EXPECT_FALSE(get_question(bank_, "nothing").has_value());
}

TEST_F(QuestionsTest, PassedConnectionStaysOpenWithNoTransaction) {
  Connection conn = detail::get_conn(bank_);
  // Work done on a passed connection is committed before the call returns, so the caller has
  // nothing to finish and other connections can read it.
  Json rec = add_question(bank_, stem("导入一"), &conn);
  EXPECT_TRUE(conn.is_open());
  EXPECT_FALSE(conn.in_transaction());
  // Visible to another connection at once.
  EXPECT_TRUE(get_question(bank_, rec["id"].get<std::string>()).has_value());
  EXPECT_TRUE(check_hash_exists(bank_, "", rec["hash"].get<std::string>(), &conn));
  EXPECT_EQ(get_question_id_by_hash(bank_, rec["hash"].get<std::string>(), &conn), rec["id"].get<std::string>());

  // A refused addition on the passed connection rolls back only itself.
  EXPECT_THROW(add_question(bank_, stem("导入一"), &conn), IntegrityError);
  EXPECT_TRUE(conn.is_open());
  EXPECT_FALSE(conn.in_transaction());
  // The same connection takes another addition after the refusal, and the count of 2 shows that
  // the refused one was not counted.
  add_question(bank_, stem("导入二"), &conn);
  EXPECT_EQ(meta()["question_count"], "2");
}

TEST_F(QuestionsTest, ChangeLogWriterNeedsRecordAndActor) {
  Connection c = detail::get_conn(bank_);
  // The writer is given a running transaction, which stays the caller's to commit or roll back.
  c.begin();
  detail::write_change_log(c, "knowledge_points", "kp1", "UPDATE", "name", "函数", "函数与方程");
  EXPECT_THROW(detail::write_change_log(c, "questions", Value(), "DELETE"), IntegrityError);
  // The last argument is the actor. Left out, it becomes "user", as the entry above shows; passed
  // as null, it is refused.
  EXPECT_THROW(detail::write_change_log(c, "questions", "q", "DELETE", Value(), Value(), Value(), Value()),
               IntegrityError);
  EXPECT_TRUE(c.in_transaction());  // the writer leaves the caller's transaction alone
  // The two refusals undo only their own statements, so this commit keeps the one valid entry
  // counted below.
  c.commit();
  auto row = c.query_one("SELECT * FROM change_log");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["old_value"].as_text(), "函数");
  EXPECT_EQ((*row)["changed_by"].as_text(), "user");
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM change_log")->as_int(), 1);
}

}  // namespace
}  // namespace larkspan::db
