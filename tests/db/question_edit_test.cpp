/*
 * Checks edits, deletes and metadata of single questions, with the change-log rows they leave,
 * first from one process and then with several writers at once. The fixture creates an empty bank
 * for each test; its helpers commit what they seed, so the calls under test, which mostly open the
 * bank by path, can see it. A refused edit must leave row, links and log as they were. The last
 * test starts child processes that import and edit while the test process edits too, waits for
 * them, and then compares the totals in the bank with the work handed out.
 */
#include "larkspan/db/question_edit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/db/usage.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

std::string stem(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

class QuestionEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    bank = dir.path() / "edit.lqbx";
    create_question_db(bank, std::string("测试"));
  }
  // The answer fragment differs from the stem, so a log preview shows which column it was taken
  // from. Texts must differ within a bank, or the stem is refused as a duplicate.
  std::string add(const std::string& text, std::vector<std::string> kps = {}) {
    NewQuestion q;
    q.content_opc = stem(text);
    q.content_html = text;
    q.answer_opc = stem("答案" + text);
    q.knowledge_point_ids = std::move(kps);
    return add_question(bank, q)["id"].get<std::string>();
  }
  std::string add_kp(const std::string& name) {
    auto c = detail::get_conn(bank);
    std::string id = generate_id();
    c.execute("INSERT INTO knowledge_points (id, name, created_at, updated_at) VALUES (?, ?, 'x', 'x')", {id, name});
    c.commit();
    return id;
  }
  // Leaves out the creation row that add causes and returns the rest in the order of writing. The
  // table is not filtered, but metadata rows are logged under "id:key" and so do not match a bare
  // question id.
  std::vector<Row> log_rows(const std::string& record_id) {
    auto c = detail::get_conn(bank);
    return c.query("SELECT * FROM change_log WHERE record_id = ? AND action != 'CREATE' ORDER BY rowid", {record_id});
  }
  // Sorted by id, not by the order of linking, so expected lists must be sorted too.
  std::vector<std::string> links(const std::string& qid) {
    auto c = detail::get_conn(bank);
    std::vector<std::string> out;
    for (auto& r : c.query("SELECT kp_id FROM question_kp WHERE question_id = ? ORDER BY kp_id", {qid}))
      out.push_back(r["kp_id"].as_text());
    return out;
  }
  std::string meta(const std::string& key) { return get_bank_meta(bank)[key].get<std::string>(); }

  test::TempDir dir;
  std::filesystem::path bank;
};

TEST_F(QuestionEdit, NothingEditableChangesNothing) {
  std::string id = add("一");
  auto before = *get_question(bank, id);
  // None of the three keys can be edited, so the call turns into a plain read: even updated_at
  // keeps its value, and an unknown id gives an empty result.
  auto r = update_question(bank, id, Json{{"id", "other"}, {"hash", "h"}, {"updated_at", "t"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, before);
  EXPECT_TRUE(log_rows(id).empty());
  EXPECT_FALSE(update_question(bank, "missing", Json{{"id", "x"}}));
}

TEST_F(QuestionEdit, UnknownIdWritesNothingEvenWithDuplicateStem) {
  add("一");
  // The stem is already taken, yet the answer is "no such question" and not an IntegrityError: a
  // missing id takes precedence over the duplicate.
  EXPECT_FALSE(update_question(bank, "missing", Json{{"content_opc", stem("一")}}));
  auto c = detail::get_conn(bank);
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM change_log WHERE action = 'UPDATE'")->as_int(), 0);
}

TEST_F(QuestionEdit, ColumnsAreWrittenInCallerOrderWithOneLogRowEach) {
  std::string id = add("一");
  // The keys are not in alphabetical order, so the log rows below can only match if the order of
  // insertion is kept.
  Json fields = Json::object();
  fields["difficulty"] = "困难";
  fields["custom_tags"] = Json{{"标签", Json::array({"甲", 1})}};
  fields["answer_opc"] = nullptr;
  // A number given for a text column is accepted and logged as "5".
  fields["content_html"] = 5;
  auto r = update_question(bank, id, fields);
  ASSERT_TRUE(r);
  const std::string tags = "{\"\\u6807\\u7b7e\": [\"\\u7532\", 1]}";
  EXPECT_EQ((*r)["custom_tags"], tags);
  EXPECT_EQ((*r)["difficulty"], "困难");
  EXPECT_TRUE((*r)["answer_opc"].is_null());
  auto rows = log_rows(id);
  // One row for each field given. There is no hash row, because content_opc is not among them.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["field"].as_text(), "difficulty");
  EXPECT_TRUE(rows[0]["old_value"].is_null());
  EXPECT_EQ(rows[0]["new_value"].as_text(), "困难");
  EXPECT_EQ(rows[1]["field"].as_text(), "custom_tags");
  EXPECT_EQ(rows[1]["new_value"].as_text(), tags);
  EXPECT_EQ(rows[2]["field"].as_text(), "answer_opc");
  EXPECT_EQ(rows[2]["old_value"].as_text(), "答案一");  // the plain-text preview, not the fragment
  EXPECT_TRUE(rows[2]["new_value"].is_null());
  EXPECT_EQ(rows[3]["new_value"].as_text(), "5");
  for (auto& row : rows) EXPECT_EQ(row["changed_by"].as_text(), "user");
}

TEST_F(QuestionEdit, NewStemGetsNewHashAndDuplicateIsRefused) {
  std::string a = add("一");
  std::string b = add("二");
  auto before_b = *get_question(bank, b);
  // The message is checked as well as the type, because it has to name the question that already
  // holds the stem.
  try {
    update_question(bank, b, Json{{"content_opc", stem("一")}});
    FAIL() << "duplicate accepted";
  } catch (const IntegrityError& e) {
    EXPECT_EQ(std::string(e.what()), "UNIQUE constraint failed: 题目内容与其他题目重复 (id=" + a + ")");
  }
  EXPECT_EQ(*get_question(bank, b), before_b);
  EXPECT_TRUE(log_rows(b).empty());

  // The refused edit does not stand in the way of a later one on the same question.
  auto r = update_question(bank, b, Json{{"content_opc", stem("三")}});
  EXPECT_EQ((*r)["hash"], compute_hash(stem("三")));
  EXPECT_EQ((*r)["content_html"], "二");  // not derived from the stem
  auto rows = log_rows(b);
  // A new stem leaves two rows: the stem as plain-text previews, then the hash in full.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["old_value"].as_text(), "二");
  EXPECT_EQ(rows[0]["new_value"].as_text(), "三");
  EXPECT_EQ(rows[1]["field"].as_text(), "hash");
  EXPECT_EQ(rows[1]["new_value"].as_text(), compute_hash(stem("三")));
}

TEST_F(QuestionEdit, SameStemReplacesImporterHash) {
  NewQuestion q;
  q.content_opc = stem("一");
  q.hash_value = "importer-recipe";
  std::string id = add_question(bank, q)["id"];
  // The stem is the same, but the edit still recomputes the hash, so one set by an importer is
  // lost. The unchanged stem gets its log row too, which puts the hash in the second row.
  auto r = update_question(bank, id, Json{{"content_opc", stem("一")}});
  EXPECT_EQ((*r)["hash"], compute_hash(stem("一")));
  auto rows = log_rows(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["old_value"].as_text(), "importer-recipe");
}

// The ids are generated at run time, so value and stored carry the markers @A and @B, which the
// test replaces; linked uses the bare letters.
struct KpCase {
  const char* name;
  Json value;             // built with "A"/"B" standing for two real ids
  bool stored_null;
  std::string stored;     // expected column text ("" with stored_null)
  std::vector<std::string> linked;  // "A"/"B"
};

TEST_F(QuestionEdit, KnowledgePointLinksFollowTheEditedValue) {
  const std::string A = add_kp("甲"), B = add_kp("乙");
  // Puts the real ids in place of the markers. A marker is two characters long, hence the 2. The
  // search starts from the beginning after each replacement, so an id must not contain its own
  // marker.
  auto sub = [&](std::string s) {
    for (auto [from, to] : {std::pair{std::string("A"), A}, std::pair{std::string("B"), B}}) {
      for (size_t p; (p = s.find("@" + from)) != std::string::npos;) s.replace(p, 2, to);
    }
    return s;
  };
  // Links come only from a list or from text that parses as a JSON array. The repeated @A stays in
  // the column, giving three entries but two links; an object, a number or free text is stored as
  // it is and links nothing.
  const std::vector<KpCase> cases = {
      {"empty list", Json::array(), false, "[]", {}},
      {"null", nullptr, true, "", {}},
      {"list with repeat", Json::array({"@A", "@B", "@A"}), false, "[\"@A\", \"@B\", \"@A\"]", {"A", "B"}},
      {"json text", "[\"@B\"]", false, "[\"@B\"]", {"B"}},
      {"not json", "甲, 乙", false, "甲, 乙", {}},
      {"json object text", "{\"a\": 1}", false, "{\"a\": 1}", {}},
      {"number", 3, false, "3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with a link to A makes the cases without links prove a removal.
    std::string id = add(std::string("题") + c.name, {A});
    Json v = c.value;
    if (v.is_array()) {
      for (auto& e : v) e = sub(e.get<std::string>());
    } else if (v.is_string()) {
      v = sub(v.get<std::string>());
    }
    auto r = update_question(bank, id, Json{{"knowledge_point_ids", v}});
    ASSERT_TRUE(r);
    if (c.stored_null) {
      EXPECT_TRUE((*r)["knowledge_point_ids"].is_null());
    } else {
      // The column may come back as a number or as text, so both sides are compared as text.
      EXPECT_EQ(Value::from_json((*r)["knowledge_point_ids"]).as_text(), sub(c.stored));
    }
    std::vector<std::string> want;
    for (auto& l : c.linked) want.push_back(l == "A" ? A : B);
    // links returns the ids in sorted order, and generated ids need not sort with A before B.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(links(id), want);
  }
}

TEST_F(QuestionEdit, RefusedLinkLeavesQuestionUnchanged) {
  const std::string A = add_kp("甲");
  std::string id = add("一", {A});
  auto before = *get_question(bank, id);
  // The difficulty comes first and is valid, so this also shows that a write made before the
  // refused link is undone.
  EXPECT_THROW(update_question(bank, id, Json{{"difficulty", "难"}, {"knowledge_point_ids", Json::array({"nope"})}}),
               IntegrityError);
  EXPECT_EQ(*get_question(bank, id), before);
  EXPECT_EQ(links(id), std::vector<std::string>{A});
  EXPECT_TRUE(log_rows(id).empty());
}

TEST_F(QuestionEdit, MarkupWrittenAsDisplayTextIsRepairedOnNextOpen) {
  std::string id = add("一");
  // The edit stores the markup as given; the repair belongs to opening the bank, not to the edit.
  update_question(bank, id, Json{{"content_html", stem("脏")}});
  auto q = *get_question(bank, id);  // this read opens the bank again
  EXPECT_EQ(q["content_html"].get<std::string>().find("<w:"), std::string::npos) << q["content_html"];
}

TEST_F(QuestionEdit, EditLeavesCachedCountsAlone) {
  std::string id = add("一");
  auto before = get_bank_meta(bank);
  update_question(bank, id, Json{{"content_opc", stem("新")}, {"difficulty", "易"}});
  // All of the bank's metadata is compared, so an edit may neither change a value nor add a key.
  EXPECT_EQ(get_bank_meta(bank), before);
}

TEST_F(QuestionEdit, DeleteRemovesDependentsAndKeepsLog) {
  const std::string A = add_kp("甲");
  std::string id = add("一", {A});
  std::string other = add("二");
  // Together with the link made by add, this call and the next two put a row into each of the four
  // dependent tables checked below.
  add_question_media_batch(bank, id, {{"rId4", "a.png", "PNG"}});
  add_question_usage(bank, id, "卷", "b.stl");
  set_question_meta(bank, id, "k", std::string("v"));
  EXPECT_EQ(meta("question_count"), "2");

  EXPECT_TRUE(delete_question(bank, id));
  EXPECT_FALSE(get_question(bank, id));
  EXPECT_TRUE(get_question(bank, other));
  // Unlike an edit, a delete refreshes the cached count.
  EXPECT_EQ(meta("question_count"), "1");
  auto c = detail::get_conn(bank);
  for (const char* t : {"question_kp", "question_media", "question_usage", "question_metadata"}) {
    EXPECT_EQ(c.query_value(std::string("SELECT COUNT(*) FROM ") + t + " WHERE question_id = ?", {id})->as_int(), 0)
        << t;
  }
  auto rows = c.query("SELECT action, field, old_value, new_value FROM change_log WHERE record_id = ? "
                      "AND table_name = 'questions' ORDER BY rowid", {id});
  ASSERT_EQ(rows.size(), 2u);  // CREATE and DELETE
  EXPECT_EQ(rows[1]["action"].as_text(), "DELETE");
  // The star stands for the whole row, since no single column was changed.
  EXPECT_EQ(rows[1]["field"].as_text(), "*");
  EXPECT_EQ(rows[1]["old_value"].as_text(), "一");
  EXPECT_TRUE(rows[1]["new_value"].is_null());

  // Deleting again reports false and adds no log row, so the total stays at two.
  EXPECT_FALSE(delete_question(bank, id));
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM change_log WHERE record_id = ?", {id})->as_int(), 2);
}

TEST_F(QuestionEdit, DeleteNullStemLogsEmptyTextAndKeepsPassedConnection) {
  auto c = detail::get_conn(bank);
  c.execute("INSERT INTO questions (id, hash, content_opc, created_at, updated_at) VALUES ('q', 'h', NULL, 't', 't')");
  // Ends the transaction of the insert, so the delete starts on a connection with nothing pending.
  c.commit();
  // On a connection supplied by the caller, the delete finishes its own transaction but leaves
  // closing to the caller.
  EXPECT_TRUE(delete_question(bank, "q", "parser", &c));
  EXPECT_TRUE(c.is_open());
  EXPECT_FALSE(c.in_transaction());
  auto row = c.query_one("SELECT old_value, changed_by FROM change_log WHERE record_id = 'q'");
  ASSERT_TRUE(row);
  // Compared as a Value, so that a null would not pass for the empty text.
  EXPECT_EQ((*row)["old_value"], Value(""));
  EXPECT_EQ((*row)["changed_by"].as_text(), "parser");
}

TEST_F(QuestionEdit, MetadataCreateUpdateDelete) {
  std::string id = add("一");
  EXPECT_TRUE(get_question_meta(bank, id).empty());
  set_question_meta(bank, id, "来源", std::string("A卷"));
  // The key exists by now, so the same call updates it and logs the old value "A卷".
  set_question_meta(bank, id, "来源", std::string("B卷"));
  // An empty text is a value and is kept; nullopt, used further down, removes the key.
  set_question_meta(bank, id, "空", std::string(""));
  EXPECT_EQ(get_question_meta(bank, id), (Json{{"来源", "B卷"}, {"空", ""}}));
  set_question_meta(bank, id, "来源", std::nullopt);
  EXPECT_EQ(get_question_meta(bank, id), (Json{{"空", ""}}));

  auto rows = log_rows(id + ":来源");
  auto c = detail::get_conn(bank);
  // Metadata is logged under the question id and the key joined by a colon, so the row for 空 does
  // not show up here.
  rows = c.query("SELECT * FROM change_log WHERE table_name = 'question_metadata' AND record_id = ? ORDER BY rowid",
                 {id + ":来源"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["action"].as_text(), "CREATE");
  EXPECT_TRUE(rows[0]["old_value"].is_null());
  EXPECT_EQ(rows[1]["action"].as_text(), "UPDATE");
  EXPECT_EQ(rows[1]["old_value"].as_text(), "A卷");
  EXPECT_EQ(rows[1]["new_value"].as_text(), "B卷");
  EXPECT_EQ(rows[2]["action"].as_text(), "DELETE");
  EXPECT_EQ(rows[2]["field"].as_text(), "来源");
}

TEST_F(QuestionEdit, MetadataOfUnknownQuestion) {
  // No question was added to this bank, so the log must be completely empty after the refusal.
  EXPECT_THROW(set_question_meta(bank, "nope", "k", std::string("v")), IntegrityError);
  auto c = detail::get_conn(bank);
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM change_log")->as_int(), 0);
  c.close();
  // Removing a key needs no existing question: it does not throw, and it writes a DELETE row
  // although nothing was stored.
  set_question_meta(bank, "nope", "k", std::nullopt);
  c = detail::get_conn(bank);
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM change_log WHERE action = 'DELETE' AND record_id = 'nope:k'")->as_int(),
            1);
}

// An edit that starts while another connection holds the write lock waits for
// it (the busy time-out) instead of failing at once.
TEST_F(QuestionEdit, EditWaitsForAnotherWriter) {
  std::string id = add("一");
  auto holder = detail::get_conn(bank);
  // Takes the write lock at once, before the thread starts, so the edit below is sure to meet it.
  holder.begin_immediate();
  holder.execute("UPDATE questions SET difficulty = '中等' WHERE id = ?", {id});
  // The lock is released from a second thread because this one is blocked inside the edit. Until
  // the join, holder belongs to that thread.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.commit();
  });
  std::optional<Json> r;
  std::string error;
  // An exception must not leave the test here: destroying a thread that is still joinable would
  // end the whole process.
  try {
    r = update_question(bank, id, Json{{"question_type", "单选题"}});
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Joined before the assertions, since a failed ASSERT returns from the test at once.
  release.join();
  ASSERT_EQ(error, "");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["question_type"], "单选题");
  // The other writer's value is in the returned row, so the edit worked on the state after that
  // commit and did not overwrite it.
  EXPECT_EQ((*r)["difficulty"], "中等");
}

}  // namespace
}  // namespace larkspan::db

namespace larkspan::db {
namespace {

// A pid of -1 means that the process was not started; out and err are the files that receive its
// output.
struct Child {
  pid_t pid = -1;
  std::filesystem::path out, err;
};

// Starts bank_writer without waiting for it. The name must be unique within dir, because the
// output files are named after it and are truncated.
Child spawn_writer(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& name) {
  Child c;
  c.out = dir / (name + ".out");
  c.err = dir / (name + ".err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is empty, and the two output streams go to files that can be read after the
  // child has exited.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string exe = std::string(LARKSPAN_BIN_DIR) + "/bank_writer";
  // The pointers refer to exe and args, which both live until posix_spawn returns. The casts only
  // fit its signature; the strings are not modified.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The argument array has to end with a null pointer.
  argv.push_back(nullptr);
  int rc = posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, and the pid cannot be relied on after a failure,
  // so it is reset to the value that wait_child recognises.
  if (rc != 0) c.pid = -1;
  return c;
}

// Returns the exit code, or 128 plus the signal number for a killed child, such as 137 for signal
// 9, or -1 if it was never started or the wait failed. Call it once per child, since a successful
// wait removes the process.
int wait_child(const Child& c) {
  int status = 0;
  if (c.pid < 0 || waitpid(c.pid, &status, 0) != c.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Real child processes import into and edit one bank at the same time: every
// writer waits for the others within the busy time-out, and no write is lost.
TEST(ConcurrentWriters, ImportsAndEditsOfOneBankAllLand) {
  test::TempDir dir;
  const auto bank = dir.path() / "shared.lqbx";
  create_question_db(bank);
  std::vector<std::string> seeds;
  for (int i = 0; i < 8; ++i) {
    NewQuestion q;
    q.content_opc = "<w:t>seed " + std::to_string(i) + "</w:t>";
    q.content_html = "seed " + std::to_string(i);
    seeds.push_back(add_question(bank, q)["id"]);
  }
  // The totals below follow from these and the 8 seeds: 8 + 2 × 60 = 128 questions, and 15 × 8 × 3
  // = 360 log rows for the three counted fields.
  const int imports = 60, rounds = 15;
  // All three are started before the parent's first edit, so the four writers can overlap.
  std::vector<Child> kids = {
      spawn_writer(dir.path(), {"import", bank.string(), std::to_string(imports), "A"}, "import_a"),
      spawn_writer(dir.path(), {"import", bank.string(), std::to_string(imports), "B"}, "import_b"),
      spawn_writer(dir.path(), {"edit", bank.string(), std::to_string(rounds), "E"}, "edit"),
  };
  // The test process edits too, while the children run.
  std::string parent_error;
  try {
    for (int round = 1; round <= rounds; ++round) {
      // Writes answer, while the checks on the edit child look at other columns, so the last
      // values of both writers can be verified on the same seed.
      if (!update_question(bank, seeds[0], Json{{"answer", "parent-" + std::to_string(round)}})) parent_error = "gone";
    }
  } catch (const std::exception& e) {
    // Kept for later, so that a failure here does not skip waiting for the children.
    parent_error = e.what();
  }
  for (const auto& k : kids) {
    ASSERT_GT(k.pid, 0);
    const int rc = wait_child(k);
    // Read after the child has ended, when the file is complete.
    const std::string err = test::read_file(k.err);
    EXPECT_EQ(rc, 0) << err;
    // Catches a lock error that a child reported but still exited from with code 0.
    EXPECT_EQ(err.find("locked"), std::string::npos) << err;
  }
  ASSERT_EQ(parent_error, "");

  auto c = detail::get_conn(bank);
  // The tag and a space begin the display text of an imported question, so the pattern "A %"
  // separates the two importers.
  for (const char* tag : {"A", "B"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM questions WHERE content_html LIKE ?", {std::string(tag) + " %"})
                  ->as_int(),
              imports);
    // The join yields one row per picture, so 60 rows for 60 questions also show that pictures
    // were stored with their questions.
    EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM question_media m JOIN questions q ON q.id = m.question_id "
                            "WHERE q.content_html LIKE ?",
                            {std::string(tag) + " %"})
                  ->as_int(),
              imports);
    // 60 / 10 gives 6 knowledge points bearing the tag's name for each importer.
    EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM knowledge_points WHERE name = ?", {std::string(tag) + "章"})->as_int(),
              imports / 10);
  }
  // The edit child's final round leaves "E-15" in both columns of each seed; an older number would
  // mean that a later write was lost.
  const std::string last = "E-" + std::to_string(rounds);
  for (const auto& id : seeds) {
    auto row = c.query_one("SELECT difficulty, question_type FROM questions WHERE id = ?", {id});
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["difficulty"].as_text(), last);
    EXPECT_EQ((*row)["question_type"].as_text(), last);
  }
  EXPECT_EQ(c.query_value("SELECT answer FROM questions WHERE id = ?", {seeds[0]})->as_text(),
            "parent-" + std::to_string(rounds));
  // Every edit left its change-log rows: per round one difficulty row and two
  // batch rows per seed, and one metadata row.
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM change_log WHERE action = 'UPDATE' AND table_name = 'questions' "
                          "AND field IN ('difficulty', 'question_type', 'custom_tags')")
                ->as_int(),
            static_cast<int64_t>(rounds * seeds.size() * 3));
  // One usage row for each of the 15 rounds.
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM question_usage")->as_int(), rounds);
  // The cached count must agree with the real total of 128, even though both importers were
  // changing it at the same time.
  EXPECT_EQ(c.query_value("SELECT value FROM bank_meta WHERE key = 'question_count'")->as_text(),
            std::to_string(seeds.size() + 2 * imports));
}

}  // namespace
}  // namespace larkspan::db
