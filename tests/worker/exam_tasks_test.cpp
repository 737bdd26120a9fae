// The exam tasks and the automatic selection on real bank and basket files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "larkspan/db/basket.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/question_edit.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/db/tasks.h"
#include "larkspan/db/usage.h"
#include "larkspan/db/user_config.h"
#include "larkspan/opc/parse_entry.h"
#include "larkspan/platform/process.h"
#include "larkspan/worker/tasks/auto_select.h"
#include "larkspan/worker/tasks/generate_exam_internal.h"
#include "opc/import_cases.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "word_gen/docx_util.h"

namespace larkspan::worker::tasks {
namespace {
namespace fs = std::filesystem;

std::string para(const std::string& text) {
  return R"(<w:p xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:r><w:t>)" + text +
         "</w:t></w:r></w:p>";
}

// A bank with `n` questions "<prefix> i" of the given type.
std::vector<std::string> fill_bank(const fs::path& bank, int n, const std::string& prefix, const std::string& type,
                                   const std::string& difficulty = "中等") {
  db::create_question_db(bank);
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    db::NewQuestion q;
    q.content_opc = para(prefix + " " + std::to_string(i));
    q.answer_opc = para("答案 " + std::to_string(i));
    q.question_type = type;
    q.difficulty = difficulty;
    ids.push_back(db::add_question(bank, q)["id"].get<std::string>());
  }
  return ids;
}

Json run_select(const Json& params) { return auto_select::handle(Json{{"id", "t"}, {"params", dumps_utf8(params)}}); }

TEST(AutoSelect, RulesCountsAndDuplicateFreeBaskets) {
  test::TempDir dir;
  auto bank = dir.path() / "math.lqbx", other = dir.path() / "copy.lqbx", stl = dir.path() / "b.stl";
  fill_bank(bank, 6, "选择", "选择题");
  fill_bank(bank, 3, "填空", "填空题");
  fill_bank(other, 3, "选择", "选择题");  // the same stems as three of the first bank
  auto_select::detail::seed_random(42);
  Json r = run_select({{"stl_path", stl.string()},
                       {"rules", Json::array({Json{{"db_path", bank.string()}, {"question_type", "选择题"}, {"count", 4}},
                                              Json{{"db_path", bank.string()}, {"question_type", "填空题"}, {"count", 5}},
                                              Json{{"db_path", other.string()}, {"count", 3}},
                                              Json{{"question_type", "选择题"}, {"count", 1}},
                                              Json{{"db_path", (dir.path() / "gone.lqbx").string()}, {"count", 1}}})}});
  ASSERT_EQ(r["status"], "done") << r.dump();
  auto items = db::list_basket_items(stl);
  EXPECT_EQ(r["selected_count"], items.size());
  std::set<std::string> hashes;
  for (const auto& it : items) EXPECT_TRUE(hashes.insert(it["content_hash"].get<std::string>()).second);
  EXPECT_EQ(r["rule_errors"], Json::array({"规则 4: 缺少 db_path 或 count 无效",
                                           "规则 5: 题库文件不存在: " + (dir.path() / "gone.lqbx").string()}));
  EXPECT_FALSE(fs::exists(dir.path() / "gone.lqbx")) << "a missing bank is never created";
  // 4 of 6 choice questions, 3 of 5 fill questions, and from the copy only the
  // choice stems not drawn yet (6 - 4 = 2 left, 3 of them duplicates of the first bank's).
  ASSERT_TRUE(r["rule_warnings"].is_array());
  EXPECT_EQ(r["rule_warnings"][0]["rule_index"], 2);
  EXPECT_EQ(r["rule_warnings"][0]["shortage"], 2);
  EXPECT_EQ(r["rule_warnings"][0]["question_type"], "填空题");
  EXPECT_NE(r["message"].get<std::string>().find("2 条规则有问题"), std::string::npos);
}

// Rules whose matches overlap: a rule that ends short says how many of its
// matches each earlier rule drew, so that "only 5" reads as what was left
// of 8. Bank: 3 choice and 5 fill questions.
TEST(AutoSelect, AShortRuleSaysHowManyOfItsMatchesEarlierRulesDrew) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> rules;  // (type or "", count)
    Json warnings;                                    // rule_index, actual, shortage, matched, taken_by
    std::vector<std::string> texts;
  };
  auto w = [](int index, int actual, int shortage, int matched, Json taken) {
    return Json{{"rule_index", index}, {"actual", actual}, {"shortage", shortage}, {"matched", matched}, {"taken_by", taken}};
  };
  auto by = [](int index, int count) { return Json{{"rule_index", index}, {"count", count}}; };
  const std::vector<Case> cases = {
      {"a type, then any type", {{"选择题", 3}, {"", 8}}, Json::array({w(2, 5, 3, 8, Json::array({by(1, 3)}))}),
       {"另有 3 道已被规则 1 抽取"}},
      {"the same filters twice", {{"选择题", 2}, {"选择题", 2}}, Json::array({w(2, 1, 1, 3, Json::array({by(1, 2)}))}),
       {"另有 2 道已被规则 1 抽取"}},
      {"two types, then any type",
       {{"选择题", 2}, {"填空题", 4}, {"", 4}},
       Json::array({w(3, 2, 2, 8, Json::array({by(1, 2), by(2, 4)}))}),
       {"另有 2 道已被规则 1 抽取、4 道已被规则 2 抽取"}},
      {"rules that share nothing", {{"选择题", 1}, {"填空题", 7}}, Json::array({w(2, 5, 2, 5, Json::array())}), {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto bank = dir.path() / "eight.lqbx", stl = dir.path() / "b.stl";
    fill_bank(bank, 3, "选择", "选择题");
    fill_bank(bank, 5, "填空", "填空题");
    Json rules = Json::array();
    for (const auto& [type, count] : c.rules) {
      Json r{{"db_path", bank.string()}, {"count", count}};
      if (!type.empty()) r["question_type"] = type;
      rules.push_back(r);
    }
    Json r = run_select({{"stl_path", stl.string()}, {"rules", rules}});
    ASSERT_EQ(r["status"], "done") << r.dump();
    ASSERT_TRUE(r["rule_warnings"].is_array()) << r.dump();
    ASSERT_EQ(r["rule_warnings"].size(), c.warnings.size()) << r.dump();
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      const Json& got = r["rule_warnings"][i];
      for (const auto& [k, v] : c.warnings[i].items()) EXPECT_EQ(got[k], v) << k << " in " << got.dump();
      EXPECT_EQ(auto_select::taken_by_text(got), c.texts[i]);
    }
  }
}

TEST(AutoSelect, ParameterChecksTouchNothingAndAnEarlierBasketIsEmptied) {
  test::TempDir dir;
  auto stl = dir.path() / "b.stl";
  EXPECT_EQ(run_select(Json::object())["message"], "缺少 stl_path 参数");
  EXPECT_EQ(run_select({{"stl_path", stl.string()}})["message"], "rules 不能为空");
  EXPECT_FALSE(fs::exists(stl));

  auto bank = dir.path() / "a.lqbx";
  auto ids = fill_bank(bank, 3, "题", "选择题");
  db::create_basket_db(stl);
  db::add_basket_item(stl, "old", "elsewhere.lqbx", std::string("选择题"), para("旧题"));
  Json r = run_select({{"stl_path", stl.string()}, {"rules", Json::array({Json{{"db_path", bank.string()}, {"count", 2}}})}});
  EXPECT_EQ(r["selected_count"], 2);
  EXPECT_TRUE(r["rule_errors"].is_null());
  EXPECT_TRUE(r["rule_warnings"].is_null());
  for (const auto& it : db::list_basket_items(stl)) EXPECT_NE(it["question_id"], "old");
}

TEST(AutoSelect, TheBasketPathMustNameABasket) {
  // The task makes a missing basket (with its missing folders), under any
  // name but a bank's, never over a bank or any other file, nor below a
  // file.
  test::TempDir dir;
  auto bank = dir.path() / "a.lqbx";
  fill_bank(bank, 2, "题", "选择题");
  auto both = dir.path() / "both.stl";
  db::create_question_db(both);
  db::create_basket_db(both);
  test::write_file(dir.path() / "notes.txt", "笔记");
  const Json rules = Json::array({Json{{"db_path", bank.string()}, {"count", 1}}});
  for (const fs::path& stl : {dir.path() / "new.lqbx", dir.path() / "missing" / "b.lqbx", bank, both,
                              dir.path() / "notes.txt", dir.path() / "notes.txt" / "b.stl"}) {
    const bool existed = fs::exists(stl);
    const auto stamp = existed ? fs::last_write_time(stl) : fs::file_time_type{};
    Json r = run_select({{"stl_path", stl.string()}, {"rules", rules}});
    EXPECT_EQ(r["status"], "error") << stl << ": " << r.dump();
    EXPECT_EQ(fs::exists(stl), existed) << stl;
    if (existed) {
      EXPECT_EQ(fs::last_write_time(stl), stamp) << stl;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  for (const fs::path& stl : {dir.path() / "b.stl", dir.path() / "b2.db", dir.path() / "新" / "学期" / "b.stl"}) {
    EXPECT_EQ(run_select({{"stl_path", stl.string()}, {"rules", rules}})["status"], "done") << stl;
    EXPECT_EQ(db::list_basket_items(stl).size(), 1u) << stl;
  }
}

TEST(AutoSelect, RecentlyUsedQuestionsComeLast) {
  test::TempDir dir;
  auto bank = dir.path() / "a.lqbx", stl = dir.path() / "b.stl";
  auto ids = fill_bank(bank, 4, "题", "选择题");
  db::add_question_usage_batch(bank, Json::array({Json{{"question_id", ids[0]}}, Json{{"question_id", ids[1]}}}), "旧卷");
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    auto_select::detail::seed_random(seed);
    Json r = run_select({{"stl_path", stl.string()},
                         {"prioritize_recent_unused", true},
                         {"recent_unused_days", 30},
                         {"rules", Json::array({Json{{"db_path", bank.string()}, {"count", 2}}})}});
    std::set<std::string> got(r["selected_ids"].begin(), r["selected_ids"].end());
    EXPECT_EQ(got, (std::set<std::string>{ids[2], ids[3]})) << "seed " << seed;
  }
  EXPECT_FALSE(auto_select::detail::is_recently_used(Json(), 30));
  EXPECT_FALSE(auto_select::detail::is_recently_used(Json("not a time"), 30));
  EXPECT_TRUE(auto_select::detail::is_recently_used(Json("2999-01-01T00:00:00Z"), 1));  // the future counts as recent
  EXPECT_FALSE(auto_select::detail::is_recently_used(Json("2000-01-01T00:00:00+00:00"), 30));
}

TEST(ExamTaskPieces, FileNamesAndScores) {
  EXPECT_EQ(generate_exam::detail::file_stem("期中考试（数学）-A卷"), "期中考试数学-A卷");
  EXPECT_EQ(generate_exam::detail::file_stem("【】（）"), "exam");
  EXPECT_EQ(generate_exam::detail::file_stem("  ½ 第三 章_x  "), "½ 第三 章_x");
  Json scores = generate_exam::detail::build_scores_from_rules(Json::array({
      Json{{"question_type", "选择题"}, {"score_per_question", 5}},
      Json{{"question_type", "解答题"}, {"score_per_question", 10}},
      Json{{"question_type", "简答题"}, {"score_per_question", 8}},
      Json{{"question_type", " 填空题 "}, {"score_per_question", 2.5}},
      Json{{"question_type", "作文题"}, {"score_per_question", 20}},
      Json{{"question_type", "判断题"}, {"score_per_question", 0}},
  }));
  EXPECT_EQ(dumps_utf8(scores), R"({"choice": 5, "essay": 10, "fill": 2.5, "作文题": 20})");
  EXPECT_EQ(generate_exam::detail::list_notation({"a", "it's", "x\ny"}), R"(['a', "it's", 'x\ny'])");
}

// Through the real worker program.
class ExamThroughWorker : public ::testing::Test {
 protected:
  fs::path config() const { return data / "data" / "user_config.db"; }
  Json run(const std::string& type, const Json& params, int* exit_code = nullptr, std::string* output = nullptr,
           std::map<std::string, std::string> env = {}) {
    std::string id = db::add_task(type, params, config())["id"].get<std::string>();
    platform::ProcessOptions opt;
    opt.argv = {std::string(LARKSPAN_BIN_DIR) + "/larkspan-worker", "--task-id", id, "--data-dir", data.string()};
    opt.env_add = std::move(env);
    auto proc = platform::Process::spawn(opt);
    auto out = proc->communicate(120);
    if (!out) {
      proc->kill_tree();
      proc->wait();
    }
    if (exit_code) *exit_code = out ? static_cast<int>(out->status.code) : -1;
    if (output && out) *output = out->out + out->err;
    Json row = *db::get_task(id, config());
    return loads(row["result"].get<std::string>());
  }
  test::TempDir tmp{"lp_exam_task_"};
  fs::path data = tmp.path() / "root";
};

TEST_F(ExamThroughWorker, ManualExamWritesThePaperAndRecordsUsage) {
  auto bank = tmp.path() / "bank.lqbx", stl = tmp.path() / "basket.stl";
  auto ids = fill_bank(bank, 2, "第一题", "选择题");
  db::create_basket_db(stl);
  for (const auto& id : ids) {
    auto q = *db::get_question(bank, id);
    db::add_basket_item(stl, id, bank.string(), q["question_type"].get<std::string>(), q["content_opc"].get<std::string>(),
                        q["answer_opc"].get<std::string>());
  }
  int code = -1;
  Json r = run("generate_exam", {{"stl_path", stl.string()}, {"title", "期中（数学）"}, {"scores", {{"choice", 2.5}}}}, &code);
  ASSERT_EQ(r["status"], "done") << r.dump();
  EXPECT_EQ(code, 0);
  fs::path paper = r["output_path"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(paper));
  EXPECT_EQ(paper.parent_path(), tmp.path());
  EXPECT_EQ(paper.filename().string().rfind("期中数学_", 0), 0u);
  EXPECT_EQ(r["question_count"], 2);
  EXPECT_EQ(r["usage_records_written"], 2);
  EXPECT_EQ(db::get_question_usage_counts(bank, ids)[ids[0]], 1);

  Json missing = run("generate_exam", {{"stl_path", (tmp.path() / "none.stl").string()}}, &code);
  EXPECT_EQ(missing["message"], "Basket file not found: " + (tmp.path() / "none.stl").string());
  EXPECT_EQ(code, 1);
  auto empty = tmp.path() / "empty.stl";
  db::create_basket_db(empty);
  EXPECT_EQ(run("generate_exam", {{"stl_path", empty.string()}})["message"], "Basket is empty: " + empty.string());
}

// A source bank deleted after its questions went into the basket: the paper
// is still made from the basket's copies, the other bank gets its usage, and
// the deleted bank is not made again (an empty file would be listed as a bank).
// Another user of the machine holds a lock file of their own at the name of
// the shared temporary folder's lock, or at the name of this user's: the
// paper is written at once all the same (the lock is this user's own file;
// one at its name that is not is passed over with a warning).
TEST_F(ExamThroughWorker, AnotherUsersLockFileHoldsNoPaperBack) {
  const fs::path holder = fs::path(LARKSPAN_BIN_DIR) / "lock_holder";
  std::string why;
  auto other = test::other_user(tmp.path(), {holder}, why);
  if (!other) GTEST_SKIP() << why;
  const fs::path shared = tmp.path() / "shared_tmp";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  auto bank = tmp.path() / "bank.lqbx", stl = tmp.path() / "basket.stl";
  auto ids = fill_bank(bank, 2, "锁", "选择题");
  db::create_basket_db(stl);
  for (const auto& id : ids) {
    auto q = *db::get_question(bank, id);
    db::add_basket_item(stl, id, bank.string(), "选择题", q["content_opc"].get<std::string>());
  }
  const std::string own_name = "larkspan_exam_gen-" + std::to_string(::geteuid()) + ".lock";
  for (const std::string& name : {std::string("larkspan_exam_gen.lock"), own_name}) {
    SCOPED_TRACE(name);
    const fs::path lock = shared / name;
    fs::remove(shared / own_name);  // the other user's file comes first
    platform::ProcessOptions o;
    o.argv = test::run_as(*other, {holder.string(), lock.string(), "600"});
    o.stderr_mode = platform::StreamMode::Null;
    auto held = platform::Process::spawn(o);
    ASSERT_EQ(test::first_output_line(held), "locked");
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, other->uid);

    int code = -1;
    std::string output;
    const auto t0 = std::chrono::steady_clock::now();
    Json r = run("generate_exam", {{"stl_path", stl.string()}, {"title", "锁外"}}, &code, &output,
                 {{"TEMP", shared.string()}, {"TMP", shared.string()}, {"TMPDIR", shared.string()}, {"XDG_RUNTIME_DIR", ""}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    held->kill();
    held->wait();
    ASSERT_EQ(r["status"], "done") << r.dump() << output;
    EXPECT_EQ(code, 0);
    EXPECT_LT(seconds, 60.0) << "the paper did not wait for the other user's lock";
    EXPECT_TRUE(fs::is_regular_file(r["output_path"].get<std::string>()));
    const bool at_own_name = name == own_name;
    EXPECT_EQ(output.find("WARNING: [exam-lock] 无法打开锁文件 " + lock.string() + "（不属于当前用户），跳过锁直接放行") !=
                  std::string::npos,
              at_own_name)
        << output;
    if (!at_own_name) {
      struct stat mine {};
      ASSERT_EQ(::stat((shared / own_name).c_str(), &mine), 0) << "the user's own lock file is made";
      EXPECT_EQ(mine.st_uid, ::geteuid());
      EXPECT_EQ(mine.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(ExamThroughWorker, SourceBankDeletedMeanwhileIsSkippedNotCreatedAgain) {
  auto kept = tmp.path() / "banks" / "kept.lqbx", gone = tmp.path() / "banks" / "gone.lqbx";
  auto stl = tmp.path() / "basket.stl";
  auto kept_ids = fill_bank(kept, 2, "留下", "选择题");
  auto gone_ids = fill_bank(gone, 1, "删掉", "填空题");
  db::create_basket_db(stl);
  for (const auto& [bank, ids] : {std::pair{kept, kept_ids}, std::pair{gone, gone_ids}}) {
    for (const auto& id : ids) {
      auto q = *db::get_question(bank, id);
      db::add_basket_item(stl, id, bank.string(), q["question_type"].get<std::string>(),
                          q["content_opc"].get<std::string>(), q["answer_opc"].get<std::string>());
    }
  }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(gone.string() + suffix);

  int code = -1;
  std::string output;
  Json r = run("generate_exam", {{"stl_path", stl.string()}, {"title", "删库之后"}}, &code, &output);
  ASSERT_EQ(r["status"], "done") << r.dump() << output;
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::is_regular_file(r["output_path"].get<std::string>()));
  EXPECT_EQ(r["question_count"], 3);
  EXPECT_EQ(r["usage_records_written"], 2);
  EXPECT_EQ(db::get_question_usage_counts(kept, kept_ids)[kept_ids[1]], 1);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(gone.string() + suffix)) << suffix;
  EXPECT_NE(output.find("WARNING: 源题库已不存在，未记录其 1 道题的使用: " + gone.string()), std::string::npos)
      << output;
}

// The writer reports every percent; the row is written a few times a second
// at most, starts with the worker's and the task's own marks and always ends
// on the writer's last value and message.
TEST_F(ExamThroughWorker, ProgressRowIsWrittenSparinglyAndEndsOnTheLastValue) {
  auto bank = tmp.path() / "bank.lqbx", stl = tmp.path() / "basket.stl";
  auto ids = fill_bank(bank, 60, "进度", "选择题");
  db::create_basket_db(stl);
  for (const auto& id : ids) {
    auto q = *db::get_question(bank, id);
    db::add_basket_item(stl, id, bank.string(), "选择题", q["content_opc"].get<std::string>());
  }
  db::ensure_user_config_db(config());
  {
    auto conn = db::detail::connect_wal(config());
    conn.executescript(
        "CREATE TABLE progress_log (n INTEGER PRIMARY KEY, progress INTEGER, message TEXT);"
        "CREATE TRIGGER log_progress AFTER UPDATE ON tasks WHEN NEW.status = 'running' BEGIN "
        "INSERT INTO progress_log (progress, message) VALUES (NEW.progress, NEW.message); END;");
  }
  auto t0 = std::chrono::steady_clock::now();
  Json r = run("generate_exam", {{"stl_path", stl.string()}, {"title", "进度卷"}});
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r["status"], "done") << r.dump();

  auto conn = db::detail::connect_wal(config());
  std::vector<std::pair<int64_t, std::string>> log;
  for (const auto& row : conn.query("SELECT progress, message FROM progress_log ORDER BY n")) {
    log.emplace_back(row.at(0).as_int(), row.at(1).as_text());
  }
  ASSERT_GE(log.size(), 4u);
  // The claim moves the row to running with its progress untouched; then the marks.
  std::vector<std::pair<int64_t, std::string>> head(log.begin() + 1, log.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::pair<int64_t, std::string>>{
                      {0, "开始执行 generate_exam..."}, {0, "准备 60 道题目..."}, {1, "排队等待其他组卷任务完成…"}}));
  EXPECT_EQ(log.back(), (std::pair<int64_t, std::string>{100, "试卷生成完毕"}));
  // Sixty questions make the writer report dozens of distinct values; the
  // row sees its first one, one per fifth of a second and the last.
  const size_t bound = 4 + 2 + static_cast<size_t>(elapsed / 0.2);
  EXPECT_LE(log.size(), bound) << "elapsed " << elapsed << " s";
}

TEST_F(ExamThroughWorker, AutomaticExamSelectsThenWrites) {
  auto bank = tmp.path() / "bank.lqbx", stl = tmp.path() / "auto.stl";
  fill_bank(bank, 5, "自动", "选择题");
  Json rules = Json::array({Json{{"db_path", bank.string()}, {"question_type", "选择题"}, {"count", 3}, {"score_per_question", 4}}});
  int code = -1;
  Json r = run("auto_exam", {{"stl_path", stl.string()}, {"title", "自动卷"}, {"rules", rules}}, &code);
  ASSERT_EQ(r["status"], "done") << r.dump();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(r["selected_count"], 3);
  EXPECT_EQ(r["question_count"], 3);
  EXPECT_TRUE(r["warnings"].is_null());
  EXPECT_TRUE(fs::is_regular_file(r["output_path"].get<std::string>()));
  EXPECT_EQ(db::list_basket_items(stl).size(), 3u);

  // A rule left short by an earlier one: the paper's warning says what the earlier rule took.
  Json overlap = run("auto_exam", {{"stl_path", stl.string()},
                                   {"title", "重叠"},
                                   {"rules", Json::array({Json{{"db_path", bank.string()}, {"question_type", "选择题"}, {"count", 3}},
                                                          Json{{"db_path", bank.string()}, {"count", 5}}})}});
  ASSERT_EQ(overlap["status"], "done") << overlap.dump();
  EXPECT_EQ(overlap["question_count"], 5);
  EXPECT_EQ(overlap["warnings"], Json::array({"规则 2（bank.lqbx/全部题型）候选不足：需 5 题，实际抽到 2 题（缺 3 题；另有 3 道已被规则 1 抽取）"}));

  Json none = run("auto_exam", {{"stl_path", stl.string()}, {"rules", Json::array()}});
  EXPECT_EQ(none["message"], "缺少 stl_path 或 rules 参数");
  Json short_rule = run("auto_exam", {{"stl_path", stl.string()},
                                      {"rules", Json::array({Json{{"db_path", bank.string()}, {"question_type", "无此题型"}, {"count", 1}}})}});
  EXPECT_EQ(short_rule["message"].get<std::string>().rfind("自动抽题失败: ", 0), 0u);
  EXPECT_TRUE(short_rule.contains("select_result"));
}

// The text of each paragraph of a written paper's main part, in order.
std::vector<std::string> paper_paragraphs(const fs::path& docx) {
  const std::string xml = word_gen::testing::entry(word_gen::testing::read_zip(docx), "word/document.xml");
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = xml.find("<w:p", at)) != std::string::npos) {
    if (xml[at + 4] != '>' && xml[at + 4] != ' ') {  // <w:pPr>, <w:pStyle> …
      at += 4;
      continue;
    }
    size_t end = xml.find("</w:p>", at);
    if (end == std::string::npos) break;
    std::string text;
    for (size_t t = xml.find("<w:t", at); t != std::string::npos && t < end; t = xml.find("<w:t", t + 1)) {
      if (xml[t + 4] != '>' && xml[t + 4] != ' ') continue;  // <w:tab/>, <w:tbl> …
      size_t open = xml.find('>', t) + 1, close = xml.find("</w:t>", open);
      text += xml.substr(open, close - open);
    }
    out.push_back(text);
    at = end;
  }
  return out;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A direct paper gives every question the points of the rule that drew it:
// a rule without a type scores what it draws, two rules of one type each
// score their own, the section totals add them up, and the basket keeps the
// same points. A section whose questions share their points reads as with a
// per-type table.
TEST_F(ExamThroughWorker, DirectPaperScoresEveryQuestionByItsRule) {
  auto bank = tmp.path() / "bank.lqbx", stl = tmp.path() / "direct.stl";
  auto easy = fill_bank(bank, 2, "易选", "选择题", "中等");
  auto hard_choice = fill_bank(bank, 1, "难选", "选择题", "难");
  auto hard_calc = fill_bank(bank, 2, "难算", "计算题", "难");
  Json rules = Json::array({
      Json{{"db_path", bank.string()}, {"question_type", "选择题"}, {"difficulty", "中等"}, {"count", 2}, {"score_per_question", 3}},
      Json{{"db_path", bank.string()}, {"question_type", "选择题"}, {"difficulty", "难"}, {"count", 1}, {"score_per_question", 4}},
      Json{{"db_path", bank.string()}, {"difficulty", "难"}, {"count", 2}, {"score_per_question", 5}},
  });
  Json r = run("auto_exam", {{"stl_path", stl.string()}, {"title", "按规则计分"}, {"rules", rules}, {"include_answer", false}});
  ASSERT_EQ(r["status"], "done") << r.dump();
  ASSERT_EQ(r["question_count"], 5);

  std::map<std::string, double> basket;
  for (const auto& it : db::list_basket_items(stl)) basket[it["question_id"].get<std::string>()] = it["score"].get<double>();
  std::map<std::string, double> expected = {{easy[0], 3}, {easy[1], 3}, {hard_choice[0], 4}, {hard_calc[0], 5}, {hard_calc[1], 5}};
  EXPECT_EQ(basket, expected);

  std::vector<std::string> headings, prefixes;
  for (const auto& p : paper_paragraphs(r["output_path"].get<std::string>())) {
    if (starts_with(p, "一．") || starts_with(p, "二．") || starts_with(p, "三．")) headings.push_back(p);
    for (const char* stem : {"易选", "难选", "难算"}) {
      if (p.find(stem) != std::string::npos) prefixes.push_back(p.substr(0, p.find(stem)) + stem);
    }
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"一．选择题（本大题共3小题，共10分）",
                                                "二．计算题（本大题共2小题，每小题5分，共10分）"}));
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"1．（3分） 易选", "1．（5分） 难算", "2．（3分） 易选",
                                                "2．（5分） 难算", "3．（4分） 难选"}))
      << "each stem follows its number and its rule's points";

  // One rule per type: the paper reads as the per-type table gives it, and a
  // rule without points leaves its questions unscored.
  Json plain = run("auto_exam", {{"stl_path", stl.string()},
                                 {"title", "按题型计分"},
                                 {"include_answer", false},
                                 {"rules", Json::array({Json{{"db_path", bank.string()}, {"question_type", "选择题"}, {"count", 3}, {"score_per_question", 2.5}},
                                                        Json{{"db_path", bank.string()}, {"question_type", "计算题"}, {"count", 2}}})}});
  ASSERT_EQ(plain["status"], "done") << plain.dump();
  headings.clear();
  for (const auto& p : paper_paragraphs(plain["output_path"].get<std::string>())) {
    if (starts_with(p, "一．") || starts_with(p, "二．")) headings.push_back(p);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"一．选择题（本大题共3小题，每小题2.5分，共7.5分）", "二．计算题（共2题）"}));
  for (const auto& it : db::list_basket_items(stl))
    EXPECT_EQ(it["score"].get<double>(), it["question_type"] == "选择题" ? 2.5 : 0.0) << it["question_type"];
}

// x² typed as a character, as a raised run and as a formula: three
// questions of a bank, from a document made by pandoc
// (tests/fixtures/import/make_word_forms.sh), and three questions to the
// selection too, as to the basket. The bank is made two ways: by the worker's
// import task (each stem keeps its number, so the stems hash apart), and from
// the document's split stems held side by side (all three of one stem hash,
// told apart only because the bank holds them as three).
enum class Forms { imported, held_side_by_side };
const char* name_of(Forms f) { return f == Forms::imported ? "imported by the worker" : "held side by side"; }

class XSquaredForms : public ExamThroughWorker {
 protected:
  // Fills `bank` with the three forms and returns their ids in document
  // order: the character, the raised run, the formula.
  std::vector<std::string> make_forms(const fs::path& bank, Forms how) {
    const fs::path docx = opc::importtest::import_fixture("x2_forms_pandoc.docx");
    if (how == Forms::imported) {
      Json r = run("parse_questions",
                   {{"word_open_xml", opc::importtest::flat_opc_of(docx)}, {"target_bank_path", bank.string()}});
      EXPECT_EQ(r["status"], "done") << r.dump();
    } else {
      const opc::ParseResult parsed = opc::parse_docx_file(docx);
      EXPECT_EQ(parsed.questions.size(), 3u);
      db::create_question_db(bank);
      std::set<std::string> hashes;
      for (const auto& q : parsed.questions) {
        db::NewQuestion nq;
        nq.content_opc = q.stem_opc;
        nq.answer_opc = q.answer_opc;
        nq.question_type = "解答题";
        nq.shares_hash = !hashes.empty();
        hashes.insert(db::compute_hash(q.stem_opc));
        db::add_question(bank, nq);
      }
      EXPECT_EQ(hashes.size(), 1u) << "the three stems hash alike";
    }
    std::vector<std::string> ids;
    db::Connection c = db::Connection::open_raw(bank, true);
    for (const auto& row : c.query("SELECT id, content_opc FROM questions ORDER BY rowid")) {
      ids.push_back(row.at(0).as_text());
      const std::string opc = row.at(1).as_text();
      const bool formula = opc.find("<m:oMath") != std::string::npos, raised = opc.find("superscript") != std::string::npos;
      EXPECT_EQ(formula, ids.size() == 3) << opc;
      EXPECT_EQ(raised, ids.size() == 2) << opc;
    }
    EXPECT_EQ(ids.size(), 3u);
    return ids;
  }
  // (question id, bank) of every item, in basket order.
  static std::vector<std::pair<std::string, std::string>> basket_of(const fs::path& stl) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& it : db::list_basket_items(stl))
      out.emplace_back(it["question_id"].get<std::string>(), fs::path(it["source_db"].get<std::string>()).filename().string());
    return out;
  }
  static size_t stems_in_paper(const Json& result) {
    const std::string doc = word_gen::testing::entry(
        word_gen::testing::read_zip(result["output_path"].get<std::string>()), "word/document.xml");
    EXPECT_NE(doc.find("x²"), std::string::npos);
    EXPECT_NE(doc.find("superscript"), std::string::npos);
    EXPECT_NE(doc.find("<m:sSup>"), std::string::npos);
    size_t stems = 0;
    for (size_t at = doc.find("化简"); at != std::string::npos; at = doc.find("化简", at + 1)) ++stems;
    return stems;
  }
};

TEST_F(XSquaredForms, ARuleAskingForThreeDrawsAllThreeAndThePaperHoldsThem) {
  for (Forms how : {Forms::imported, Forms::held_side_by_side}) {
    SCOPED_TRACE(name_of(how));
    const fs::path bank = tmp.path() / (std::string(how == Forms::imported ? "导入" : "并存") + "平方.lqbx");
    const auto ids = make_forms(bank, how);
    ASSERT_EQ(ids.size(), 3u);
    const fs::path stl = tmp.path() / (bank.stem().string() + ".stl");
    Json r = run("auto_exam", {{"stl_path", stl.string()},
                               {"title", "平方"},
                               {"include_answer", false},
                               {"rules", Json::array({Json{{"db_path", bank.string()}, {"count", 3}, {"score_per_question", 5}}})}});
    ASSERT_EQ(r["status"], "done") << r.dump();
    EXPECT_EQ(r["selected_count"], 3);
    EXPECT_EQ(r["question_count"], 3);
    EXPECT_TRUE(r["warnings"].is_null()) << r.dump();
    EXPECT_EQ(std::set<std::string>(r["selected_ids"].begin(), r["selected_ids"].end()),
              std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(basket_of(stl).size(), 3u);
    EXPECT_EQ(stems_in_paper(r), 3u);

    // An earlier rule that draws one of them (the character, the only 难
    // one): the later rule draws the other two, not that one again, and
    // tells its shortage as the page counts it before the paper (one of its
    // three matches is the earlier rule's).
    ASSERT_TRUE(db::update_question(bank, ids[0], {{"difficulty", "难"}}));
    Json two = run("auto_exam",
                   {{"stl_path", stl.string()},
                    {"title", "平方二"},
                    {"include_answer", false},
                    {"rules", Json::array({Json{{"db_path", bank.string()}, {"difficulty", "难"}, {"count", 1}},
                                           Json{{"db_path", bank.string()}, {"count", 3}}})}});
    ASSERT_EQ(two["status"], "done") << two.dump();
    EXPECT_EQ(two["question_count"], 3);
    ASSERT_EQ(two["selected_ids"].size(), 3u) << two.dump();
    EXPECT_EQ(two["selected_ids"][0], ids[0]);
    EXPECT_EQ(std::set<std::string>(two["selected_ids"].begin() + 1, two["selected_ids"].end()),
              (std::set<std::string>{ids[1], ids[2]}));
    EXPECT_EQ(two["warnings"], Json::array({"规则 2（" + bank.filename().string() +
                                            "/全部题型）候选不足：需 3 题，实际抽到 2 题（缺 1 题；另有 1 道已被规则 1 抽取）"}));
    const auto items = basket_of(stl);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].first, ids[0]);
    EXPECT_EQ(std::set<std::string>({items[1].first, items[2].first}), (std::set<std::string>{ids[1], ids[2]}));
    EXPECT_EQ(stems_in_paper(two), 3u);
  }
}

// A basket that holds one of the forms when the draws start (as a teacher's
// add that lands just after the selection emptied the basket: a trigger of
// the basket file puts the item back when the clearing deletes it): the rule
// draws the others, not the one held. The one held is the bank's own
// question, or a question of a second bank holding the same document: that
// one is every question of the first bank with its texts, formulas and
// pictures.
TEST_F(XSquaredForms, AQuestionTheBasketHoldsIsNotDrawnAgainTheOthersAre) {
  for (Forms how : {Forms::imported, Forms::held_side_by_side}) {
    SCOPED_TRACE(name_of(how));
    const std::string tag = how == Forms::imported ? "导入" : "并存";
    const fs::path bank = tmp.path() / (tag + "平方.lqbx"), copy = tmp.path() / (tag + "平方副本.lqbx");
    const auto ids = make_forms(bank, how);
    const auto copy_ids = make_forms(copy, how);
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_EQ(copy_ids.size(), 3u);
    struct Case {
      const char* name;
      fs::path held_bank;
      std::string held_id;
      std::set<std::string> drawn;
    };
    const std::vector<Case> cases = {
        {"the bank's character form", bank, ids[0], {ids[1], ids[2]}},
        {"the bank's formula", bank, ids[2], {ids[0], ids[1]}},
        {"the second bank's formula", copy, copy_ids[2], {ids[0], ids[1]}},
        // The character and the raised run read alike where their numbers do
        // not tell them apart: the second bank's raised run is both.
        {"the second bank's raised run", copy, copy_ids[1],
         how == Forms::imported ? std::set<std::string>{ids[0], ids[2]} : std::set<std::string>{ids[2]}},
    };
    int round = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path stl = tmp.path() / (tag + "held" + std::to_string(++round) + ".stl");
      db::create_basket_db(stl);
      const Json q = *db::get_question(c.held_bank, c.held_id);
      auto column = [&](const char* key) {
        return q[key].is_string() ? std::optional<std::string>(q[key].get<std::string>()) : std::nullopt;
      };
      const std::string item = db::add_basket_item(stl, c.held_id, c.held_bank.string(), column("question_type"),
                                                   column("content_opc"), column("answer_opc"), column("analysis_opc"))["id"];
      {
        db::Connection conn = db::Connection::open_raw(stl);
        conn.executescript(
            "CREATE TRIGGER keep_held AFTER DELETE ON basket_items WHEN OLD.id = '" + item +
            "' BEGIN INSERT INTO basket_items (id, question_id, source_db, question_type, sort_order, score, content_opc, "
            "content_hash, answer_opc, analysis_opc) VALUES (OLD.id || '-kept', OLD.question_id, OLD.source_db, "
            "OLD.question_type, OLD.sort_order, OLD.score, OLD.content_opc, OLD.content_hash, OLD.answer_opc, "
            "OLD.analysis_opc); END;");
      }
      Json r = run("auto_select", {{"stl_path", stl.string()},
                                   {"rules", Json::array({Json{{"db_path", bank.string()}, {"count", 3}}})}});
      ASSERT_EQ(r["status"], "done") << r.dump();
      EXPECT_EQ(std::set<std::string>(r["selected_ids"].begin(), r["selected_ids"].end()), c.drawn) << r.dump();
      ASSERT_TRUE(r["rule_warnings"].is_array()) << r.dump();
      const Json& w = r["rule_warnings"][0];
      EXPECT_EQ(w["actual"], c.drawn.size());
      EXPECT_EQ(w["shortage"], 3 - c.drawn.size());
      EXPECT_EQ(w["matched"], 3);
      EXPECT_EQ(w["taken_by"], Json::array()) << "the held question is no earlier rule's";
      const auto items = basket_of(stl);
      ASSERT_EQ(items.size(), 1 + c.drawn.size());
      EXPECT_EQ(items[0], std::make_pair(c.held_id, c.held_bank.filename().string())) << "the held item stays first";
      std::set<std::string> rest;
      for (size_t i = 1; i < items.size(); ++i) rest.insert(items[i].first);
      EXPECT_EQ(rest, c.drawn);
    }
  }
}

}  // namespace
}  // namespace larkspan::worker::tasks
