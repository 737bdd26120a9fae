// A task's worker outlives the server that started it: the server is stopped
// (SIGTERM, as the window's close does) or killed (SIGKILL, a crash) while an
// automatic exam or an import runs; the worker finishes the task, its row
// ends done with the paper or the questions there, and what it logs after
// the server is gone is kept in its own log file in the data folder's logs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/question_query.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/task_claim.h"
#include "larkspan/db/tasks.h"
#include "larkspan/platform/process_identity.h"
#include "larkspan/worker/exam_lock.h"
#include "flat_doc.h"
#include "server_harness.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class End { Stop, Kill };

std::string para(const std::string& text) {
  return R"(<w:p xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:r><w:t>)" + text +
         "</w:t></w:r></w:p>";
}

char process_state(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

class OutlivingWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(run_dir());
    ::chmod(run_dir().c_str(), 0700);
    // The exam lock of the server's workers lies in this runtime folder.
    server = std::make_unique<ServerProcess>(home(), std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", run_dir().string()}});
    ASSERT_NE(server->port(), 0);
  }
  void TearDown() override {
    server.reset();
    // The worker was checked to have ended; should a failed check have left
    // it running, it goes now, by its id and start.
    if (worker_runs()) {
      ::kill(static_cast<pid_t>(worker->pid), SIGCONT);
      ::kill(static_cast<pid_t>(worker->pid), SIGKILL);
    }
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path run_dir() const { return dir.path() / "run"; }
  fs::path config() const { return home() / "data" / "user_config.db"; }

  Json row(const std::string& id) {
    auto t = db::get_task(id, config());
    return t ? *t : Json();
  }
  // Waits until `ok` holds for the task's row; that row.
  template <class F>
  Json row_when(const std::string& id, F ok, std::chrono::milliseconds limit) {
    Json r;
    eventually([&] {
      r = row(id);
      return r.is_object() && ok(r);
    }, limit);
    return r;
  }
  // The worker of the task, once it has claimed it.
  void find_worker(const std::string& id) {
    ASSERT_TRUE(eventually([&] {
      worker = db::get_task_worker(id, config());
      return worker.has_value();
    }, 60s));
    ASSERT_FALSE(worker->start_token.empty());
  }
  // Ends the server (SIGTERM or SIGKILL) and waits for it.
  void end_server(End how) {
    if (how == End::Stop) {
      auto st = server->stop();
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->signal, 0) << "a stopped server ends by itself";
    } else {
      server->process().kill();
      ASSERT_TRUE(server->process().wait(10.0).has_value());
      server->stop();
    }
  }
  // The task's row ends done, the worker has ended, and its log file holds
  // its last line.
  void expect_finished(const std::string& id, const Json& done) {
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_TRUE(eventually([&] { return !platform::same_process_running(worker->pid, worker->start_token); }, 30s))
        << "the worker ends once its task is stored";
    const fs::path log = home() / "logs" / ("worker-" + id + ".log");
    ASSERT_TRUE(fs::is_regular_file(log)) << log;
    const std::string text = read_file(log);
    EXPECT_NE(text.find("[worker] Task " + id.substr(0, 8) + " finished: done"), std::string::npos) << text;
    EXPECT_NE(text.find("不再读取其输出"), std::string::npos) << text;
  }

  // Starts an import of `questions` questions into a new bank; its task id.
  std::string start_import(const fs::path& bank, int questions) {
    db::create_question_db(bank);
    auto r = request(server->port(), "POST", "/api/questions/import",
                     Json{{"db_path", bank.string()}, {"word_open_xml", numbered_flat_opc(questions, 300)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["data"]["task_id"].get<std::string>() : std::string();
  }
  bool worker_runs() const { return worker && platform::same_process_running(worker->pid, worker->start_token); }

  TempDir dir{"lp_outlive_"};
  std::unique_ptr<ServerProcess> server;
  std::optional<db::TaskWorker> worker;
};

class WorkerOutlivesServer : public OutlivingWorker, public ::testing::WithParamInterface<End> {};

// The paper waits for the exam lock (another paper of the user being
// written) after its selection has refilled the basket; the server goes
// meanwhile.
TEST_P(WorkerOutlivesServer, AnAutomaticExamIsWrittenAfterItsServerIsGone) {
  const fs::path bank = dir.path() / "bank.lqbx", stl = dir.path() / "auto.stl";
  db::create_question_db(bank);
  for (int i = 0; i < 300; ++i) {
    db::NewQuestion q;
    q.content_opc = para("自动组卷 " + std::to_string(i));
    q.answer_opc = para("答案");
    q.question_type = "选择题";
    db::add_question(bank, q);
  }
  db::create_basket_db(stl);
  auto held = std::make_unique<worker::ExamGenerationLock>(0.0, std::function<void()>{},
                                                           run_dir() / "larkspan_exam_gen.lock");
  ASSERT_TRUE(held->locked());

  auto r = request(server->port(), "POST", "/api/exam/auto",
                   Json{{"title", "关窗之后"},
                        {"stl_path", stl.string()},
                        {"output_path", (dir.path() / "paper.docx").string()},
                        {"rules", Json::array({Json{{"db_path", bank.string()}, {"question_type", "选择题"}, {"count", 300}}})}}
                       .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json()["data"]["task_id"];
  ASSERT_NO_FATAL_FAILURE(find_worker(id));
  Json waiting = row_when(id, [](const Json& t) { return t["message"] == "排队等待其他组卷任务完成…"; }, 120s);
  ASSERT_EQ(waiting["message"], "排队等待其他组卷任务完成…") << waiting.dump();
  EXPECT_EQ(db::list_basket_items(stl).size(), 300u) << "the selection is done before the paper waits";

  ASSERT_NO_FATAL_FAILURE(end_server(GetParam()));
  EXPECT_TRUE(platform::same_process_running(worker->pid, worker->start_token)) << "the worker lives on";
  held.reset();

  Json done = row_when(id, [](const Json& t) { return t["status"] != "running" && t["status"] != "pending"; }, 120s);
  ASSERT_NO_FATAL_FAILURE(expect_finished(id, done));
  Json result = loads(done["result"].get<std::string>());
  EXPECT_EQ(result["question_count"], 300);
  EXPECT_TRUE(fs::is_regular_file(result["output_path"].get<std::string>())) << result.dump();
}

// The import's worker is held (SIGSTOP) midway, after its first questions,
// while the server goes; let go, it stores the rest.
TEST_P(WorkerOutlivesServer, AnImportIsStoredWholeAfterItsServerIsGone) {
  const fs::path bank = dir.path() / "导入.lqbx";
  constexpr int kQuestions = 6000;
  const std::string id = start_import(bank, kQuestions);
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(find_worker(id));
  // Held as soon as it reports its first questions.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  Json midway;
  while (std::chrono::steady_clock::now() < deadline) {
    midway = row(id);
    if (midway["message"].is_string() && midway["message"].get<std::string>().rfind("Importing", 0) == 0) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(worker->pid), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return process_state(worker->pid) == 'T'; }, 10s));
  midway = row(id);
  ASSERT_EQ(midway["status"], "running") << "the import is held midway: " << midway.dump();

  ASSERT_NO_FATAL_FAILURE(end_server(GetParam()));
  ASSERT_EQ(::kill(static_cast<pid_t>(worker->pid), SIGCONT), 0);

  Json done = row_when(id, [](const Json& t) { return t["status"] != "running" && t["status"] != "pending"; }, 120s);
  ASSERT_NO_FATAL_FAILURE(expect_finished(id, done));
  Json result = loads(done["result"].get<std::string>());
  EXPECT_EQ(result["imported_count"], kQuestions) << result["message"];
  EXPECT_EQ(db::count_questions_by_criteria(bank), kQuestions);
}

// A worker killed midway (the server still running) leaves the questions of
// its committed runs in the bank, and its task says how many.
TEST_F(OutlivingWorker, AKilledImportSaysHowManyQuestionsItStored) {
  const fs::path bank = dir.path() / "中断.lqbx";
  const std::string id = start_import(bank, 6000);
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(find_worker(id));
  ASSERT_TRUE(eventually([&] { return db::task_stored_questions(id, config()).value_or(0) > 0; }, 120s));
  ASSERT_EQ(::kill(static_cast<pid_t>(worker->pid), SIGKILL), 0);
  Json failed = row_when(id, [](const Json& t) { return t["status"] == "error"; }, 60s);
  ASSERT_EQ(failed["status"], "error") << failed.dump();
  const int64_t stored = db::count_questions_by_criteria(bank);
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, 6000);
  EXPECT_EQ(failed["message"], "Worker 进程异常退出 (exit code=-9, signal SIGKILL)，任务未正常完成；中断前已有 " +
                                   std::to_string(stored) + " 道题保存到题库");
  EXPECT_EQ(loads(failed["result"].get<std::string>())["imported_count"], stored);
}

// Import workers killed at random points (while parsing, between runs of
// questions, during a commit): each task states exactly the number of
// questions its bank kept, never fewer and never none.
TEST_F(OutlivingWorker, ImportsKilledAtRandomPointsStateWhatTheBankKept) {
  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 4000);
  for (int round = 0; round < 16; ++round) {
    const int delay = delay_ms(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay) + " ms");
    const fs::path bank = dir.path() / ("随机中断" + std::to_string(round) + ".lqbx");
    const std::string id = start_import(bank, 5000);
    ASSERT_FALSE(id.empty());
    ASSERT_NO_FATAL_FAILURE(find_worker(id));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(static_cast<pid_t>(worker->pid), SIGKILL);
    Json ended = row_when(id, [](const Json& t) { return t["status"] == "error" || t["status"] == "done"; }, 120s);
    ASSERT_TRUE(ended.is_object() && ended.contains("status")) << "the task did not end";
    EXPECT_TRUE(eventually([&] { return !worker_runs(); }, 30s));
    const int64_t stored = db::count_questions_by_criteria(bank);
    Json result = loads(ended["result"].get<std::string>());
    if (ended["status"] == "done") {  // the worker was faster than the kill
      EXPECT_EQ(result["imported_count"], stored);
      continue;
    }
    EXPECT_EQ(ended["message"], "Worker 进程异常退出 (exit code=-9, signal SIGKILL)，任务未正常完成；中断前已有 " +
                                    std::to_string(stored) + " 道题保存到题库");
    EXPECT_EQ(result["imported_count"], stored) << result.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(StoppedOrKilled, WorkerOutlivesServer, ::testing::Values(End::Stop, End::Kill),
                         [](const auto& info) { return info.param == End::Stop ? "Stopped" : "Killed"; });

}  // namespace
}  // namespace larkspan::test
