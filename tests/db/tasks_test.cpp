/*
 * Follows tasks through a queue held in a SQLite file: added as pending, claimed by one worker,
 * updated with progress and a result, then trimmed, removed by age or marked failed once their
 * worker has ended. A worker is known by its process id together with a start token, kept apart
 * from the nine columns of the task row. Claiming is tried from several threads and from two real
 * processes, since both can race for the same row. Large results also test when the write-ahead
 * log is moved into the main file, and import tasks draw their count of saved questions from the
 * bank they write to.
 */
#include "larkspan/db/tasks.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/time.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/conn_cache.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/import_commits.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/db/task_claim.h"
#include "larkspan/db/user_config.h"
#include "larkspan/platform/process.h"
#include "larkspan/platform/process_identity.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that the children
// inherit the environment.
extern char** environ;

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every one starts with an empty folder and no
// queue file. dir must stay declared before cfg, because members are initialised in that order and
// cfg is made from dir.
class Tasks : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path cfg = dir.path() / "user_config.db";
};

TEST_F(Tasks, AddStoresAPendingRowAndReadsItBack) {
  auto t = add_task("generate_exam", nullptr, cfg);
  // The nine fields are id, task_type, params, status, progress, message, result, created_at and
  // updated_at; later tests rely on this number not growing.
  EXPECT_EQ(t.size(), 9u);
  EXPECT_EQ(t["task_type"], "generate_exam");
  // Null params are stored as the text of an empty map, so a reader can always parse the column.
  EXPECT_EQ(t["params"], "{}");
  EXPECT_EQ(t["status"], "pending");
  EXPECT_EQ(t["progress"], 0);
  EXPECT_EQ(t["message"], "");
  EXPECT_TRUE(t["result"].is_null());
  EXPECT_EQ(t["created_at"], t["updated_at"]);
  EXPECT_EQ(t["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(get_task(t["id"].get<std::string>(), cfg), t);
  EXPECT_EQ(get_task("no-such-task", cfg), std::nullopt);

  auto zh = add_task("parse_docx_preview", Json{{"file_path", "/试卷/第一章.docx"}}, cfg);
  EXPECT_EQ(zh["params"].get<std::string>().find("试卷"), std::string::npos);  // stored ASCII-only
  EXPECT_EQ(loads(zh["params"].get<std::string>())["file_path"], "/试卷/第一章.docx");
  // Params have to be a map or null; an array is refused before it reaches the queue.
  EXPECT_THROW(add_task("x", Json::array({1}), cfg), ValueError);
}

TEST_F(Tasks, ClaimTakesOldestOfTheGivenTypes) {
  auto a1 = add_task("A", nullptr, cfg);
  auto b = add_task("B", nullptr, cfg);
  auto a2 = add_task("A", nullptr, cfg);
  // The B task is not the oldest, so getting it shows that the type filter comes before the age
  // order.
  auto got_b = claim_pending_task(cfg, std::vector<std::string>{"B"});
  ASSERT_TRUE(got_b);
  EXPECT_EQ((*got_b)["id"], b["id"]);
  EXPECT_EQ((*got_b)["status"], "running");
  // An empty list matches no type, unlike a list left out, which matches all. The count of two
  // pending tasks below shows that nothing was claimed.
  EXPECT_EQ(claim_pending_task(cfg, std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(list_tasks(std::string("pending"), cfg).size(), 2u);
  auto first = claim_pending_task(cfg);
  auto second = claim_pending_task(cfg);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["id"], a1["id"]);
  EXPECT_EQ((*second)["id"], a2["id"]);
  EXPECT_EQ(claim_pending_task(cfg), std::nullopt);
  EXPECT_EQ(claim_pending_task(cfg, std::vector<std::string>{"C"}), std::nullopt);
}

TEST_F(Tasks, ProgressAndResultWrites) {
  auto t = add_task("A", nullptr, cfg);
  const std::string id = t["id"];
  // A progress write also moves a pending task to running, with no claim before it.
  update_task_progress(id, 40, "解析中", cfg);
  auto r = *get_task(id, cfg);
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["progress"], 40);
  EXPECT_EQ(r["message"], "解析中");
  // This result has no message, so the earlier text is cleared, while the progress stays at the 40
  // last written.
  update_task_result(id, Json{{"status", "error"}}, "error", cfg);
  r = *get_task(id, cfg);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"], "");
  EXPECT_EQ(r["progress"], 40);
  update_task_result(id, Json{{"status", "done"}, {"message", "完成"}, {"n", 3}}, "done", cfg);
  // Progress that arrives after the end may change the message but must not turn a finished task
  // back to running.
  update_task_progress(id, 99, "late", cfg);
  r = *get_task(id, cfg);
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["message"], "late");
  // Compared as text to pin the stored form: keys in the order given, a space after each separator
  // and non-ASCII characters escaped.
  EXPECT_EQ(r["result"], "{\"status\": \"done\", \"message\": \"\\u5b8c\\u6210\", \"n\": 3}");
  // Unknown ids change nothing and raise nothing; a result must be a map.
  update_task_progress("nope", 1, "", cfg);
  update_task_result("nope", Json::object(), "done", cfg);
  EXPECT_THROW(update_task_result(id, Json::array(), "done", cfg), ValueError);
}

TEST_F(Tasks, EndedRowsAreCutDownAndLongEndedOnesGo) {
  // A finished preview's result, cut to its status and message once read;
  // tasks that have not ended keep theirs.
  auto big = add_task("parse_docx_preview", nullptr, cfg);
  update_task_result(big["id"], Json{{"status", "done"}, {"message", "解析完成"}, {"data", std::string(100000, 'q')}},
                     "done", cfg);
  trim_task_result(big["id"], cfg);
  EXPECT_EQ((*get_task(big["id"], cfg))["result"], "{\"status\": \"done\", \"message\": \"\\u89e3\\u6790\\u5b8c\\u6210\"}");
  auto running = add_task("A", nullptr, cfg);
  update_task_progress(running["id"], 5, "", cfg);
  // Neither a task still running nor an unknown id is an error for the trim; both calls leave the
  // queue as it was.
  trim_task_result(running["id"], cfg);
  trim_task_result("nope", cfg);
  EXPECT_TRUE((*get_task(running["id"], cfg))["result"].is_null());

  // Rows of every status, some of them last written long ago: a new task
  // takes away only those that ended before the keep time.
  auto done_old = add_task("A", nullptr, cfg), error_old = add_task("A", nullptr, cfg),
       done_recent = add_task("A", nullptr, cfg), pending_old = add_task("A", nullptr, cfg),
       running_old = add_task("A", nullptr, cfg);
  update_task_result(done_old["id"], Json{{"status", "done"}}, "done", cfg);
  update_task_result(error_old["id"], Json{{"status", "error"}}, "error", cfg);
  update_task_result(done_recent["id"], Json{{"status", "done"}}, "done", cfg);
  update_task_progress(running_old["id"], 1, "", cfg);
  {
    auto c = Connection::open_raw(cfg);
    // One hour to either side of the keep time leaves room for the test's own running time, so a
    // slow machine cannot push a row over the limit.
    const std::string long_ago = utc_iso(std::chrono::system_clock::now() - kFinishedTaskKeep - std::chrono::hours(1));
    const std::string just_inside = utc_iso(std::chrono::system_clock::now() - kFinishedTaskKeep + std::chrono::hours(1));
    // The pending and the running task get the same old time as the ended ones, which shows that
    // age alone does not remove a row. The times are written directly, since the task functions
    // offer no way to set them.
    for (const auto& t : {done_old, error_old, pending_old, running_old})
      c.execute("UPDATE tasks SET updated_at = ? WHERE id = ?", {Value(long_ago), Value(t["id"].get<std::string>())});
    c.execute("UPDATE tasks SET updated_at = ? WHERE id = ?", {Value(just_inside), Value(done_recent["id"].get<std::string>())});
    c.commit();
  }
  // Adding a task is what sets off the removal of old rows; no separate call is needed.
  add_task("B", nullptr, cfg);
  EXPECT_FALSE(get_task(done_old["id"], cfg));
  EXPECT_FALSE(get_task(error_old["id"], cfg));
  EXPECT_TRUE(get_task(done_recent["id"], cfg));
  EXPECT_TRUE(get_task(pending_old["id"], cfg)) << "a task not ended is never removed";
  EXPECT_TRUE(get_task(running_old["id"], cfg));
  // The trimmed task ended only moments ago, so it has lost its data but keeps its row.
  EXPECT_TRUE(get_task(big["id"], cfg));
}

TEST_F(Tasks, ListFiltersByStatusNewestFirst) {
  auto a = add_task("A", nullptr, cfg);
  auto b = add_task("B", nullptr, cfg);
  auto c = add_task("C", nullptr, cfg);
  // The first and third tasks become running and the second stays pending, so the filtered list
  // has a gap to skip.
  update_task_progress(a["id"], 1, "", cfg);
  update_task_progress(c["id"], 1, "", cfg);
  auto running = list_tasks(std::string("running"), cfg);
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0]["id"], c["id"]);
  EXPECT_EQ(running[1]["id"], a["id"]);
  EXPECT_EQ(list_tasks(std::nullopt, cfg).size(), 3u);
  // An empty status text means no filter, the same as no value at all.
  EXPECT_EQ(list_tasks(std::string(""), cfg).size(), 3u);
}

TEST_F(Tasks, ThreadsClaimingTogetherNeverShareATask) {
  for (int i = 0; i < 50; ++i) add_task("T", nullptr, cfg);
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread appends only to its own list, so the lists need no lock. The index is captured
    // by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      while (auto task = claim_pending_task(cfg)) got[t].push_back((*task)["id"]);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  size_t total = 0;
  for (auto& g : got) {
    total += g.size();
    all.insert(g.begin(), g.end());
  }
  // Both numbers are needed: a task claimed twice would give a total of 51 with 50 distinct ids,
  // and a lost one would give 49 for both.
  EXPECT_EQ(total, 50u);
  EXPECT_EQ(all.size(), 50u);
}

// A worker's last commit leaves a large result in the log (durable there as
// any commit); the parent's checkpoint moves it into the file, and a stop
// leaves no log behind. An ordinary commit of the same size checkpoints at
// once.
TEST_F(Tasks, ResultCommitWithTheCheckpointLeftToTheParent) {
  const std::string wal = cfg.string() + "-wal";
  auto a = add_task("parse_docx_preview", nullptr, cfg);
  auto b = add_task("parse_docx_preview", nullptr, cfg);
  std::string text;
  // SQLite by default checkpoints once the log reaches 1,000 pages, about 4 MB at 4,096 bytes a
  // page, so 6 MiB is enough to set it off in a single commit.
  for (int i = 0; text.size() < 6u * 1024 * 1024; ++i) text += "第" + std::to_string(i) + "题 ";
  const Json result{{"status", "done"}, {"data", text}};
  auto in_file = [&](const std::string& id) {
    // What the file itself holds, the log left out of the reading.
    test::TempDir copy;
    // Only the main file is copied. Without its log beside it, SQLite can show just what a
    // checkpoint has already moved.
    fs::copy_file(cfg, copy.path() / "c.db");
    auto conn = Connection::open_raw(copy.path() / "c.db", true);
    auto row = conn.query_one("SELECT result FROM tasks WHERE id = ?", {Value(id)});
    return row && !row->to_json()["result"].is_null();
  };
  {
    // The deferral lasts as long as this object, so the block limits it to the first result and
    // the second one below commits in the ordinary way.
    detail::DeferCheckpoint defer;
    update_task_result(a["id"], result, "done", cfg);
  }
  EXPECT_FALSE(in_file(a["id"]));
  // The stored text is longer than the source: "第0题 " takes 8 bytes in UTF-8 but 14 once its two
  // Chinese characters are escaped, so the log must exceed text.size().
  EXPECT_GT(fs::file_size(wal), text.size());
  auto other = Connection::open_raw(cfg, true);  // another reader sees it committed
  EXPECT_EQ(loads(other.query_one("SELECT result FROM tasks WHERE id = ?", {Value(a["id"].get<std::string>())})
                      ->to_json()["result"]
                      .get<std::string>()),
            result);
  other.close();
  checkpoint_task_queue(cfg);
  EXPECT_TRUE(in_file(a["id"]));

  update_task_result(b["id"], result, "done", cfg);
  EXPECT_TRUE(in_file(b["id"]));

  close_task_queue_log(cfg);
  EXPECT_FALSE(fs::exists(wal));
  // With the log gone, this read can only come from the main file, so closing the log lost
  // nothing.
  EXPECT_EQ(get_task(b["id"], cfg).value()["status"], "done");
  // For a queue that does not exist both calls do nothing, and in particular must not create the
  // file by opening it.
  checkpoint_task_queue(dir.path() / "none.db");
  close_task_queue_log(dir.path() / "none.db");
  EXPECT_FALSE(fs::exists(dir.path() / "none.db"));
}

// Starts a program from its full path, args[0], and returns its process id, or -1 on failure.
// posix_spawn reports an error through its return value, so the id may be used only when that is
// 0. The caller has to wait for the child.
pid_t spawn_claimer(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawn wants pointers to non-const characters but does not change them. They point into
  // args, which outlives the call, and the list has to end in a null pointer.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  return rc == 0 ? pid : -1;
}

// Memory-backed when the machine has it, so 1,000 commits stay quick; the
// files are still real SQLite files shared by two processes.
std::string claim_dir_prefix() {
  // The overload with an error code answers false where the folder does not exist, instead of
  // throwing.
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm/larkspan_claim_";
  return "larkspan_claim_";
}

TEST(TaskClaim, TwoProcessesClaimEachTaskExactlyOnce) {
  test::TempDir dir(claim_dir_prefix());
  const fs::path cfg = dir.path() / "user_config.db";
  const fs::path claimer = fs::path(LARKSPAN_BIN_DIR) / "task_claimer";
  ASSERT_TRUE(fs::exists(claimer)) << claimer;
  // The rows below are inserted by plain SQL, so the tables have to exist first.
  ensure_user_config_db(cfg);
  std::set<std::string> queued;
  {
    // Queue 1,000 tasks in one transaction, oldest first.
    auto conn = detail::get_conn(cfg);
    Transaction tx(conn);
    for (int i = 0; i < 1000; ++i) {
      std::string id = generate_id();
      char when[64];
      // Gives each row its own creation time, one microsecond apart: .000001 for the first and
      // .001000 for the last. The age order therefore has no ties.
      std::snprintf(when, sizeof when, "2026-01-01T00:00:00.%06d+00:00", i + 1);
      conn.execute(
          "INSERT INTO tasks (id, task_type, params, status, progress, message, created_at, updated_at) "
          "VALUES (?, 'T', '{}', 'pending', 0, '', ?, ?)",
          {id, std::string(when), std::string(when)});
      queued.insert(id);
    }
    tx.commit();
  }
  // Both claimers are given this path, but the file is made only after both have been started, so
  // neither is let go while the other is still being spawned.
  const fs::path go = dir.path() / "go";
  std::vector<fs::path> outs = {dir.path() / "out1.txt", dir.path() / "out2.txt"};
  std::vector<pid_t> pids;
  for (auto& o : outs) {
    pids.push_back(spawn_claimer({claimer.string(), cfg.string(), o.string(), go.string()}));
    ASSERT_GT(pids.back(), 0);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // waiting below begins.
  std::ofstream(go).put('1');
  for (pid_t pid : pids) {
    int status = 0;
    // Waiting for both children also means that their output files are finished before they are
    // read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Counts how often each id was written, where a set would hide a second claim of the same task.
  std::map<std::string, int> seen;
  for (auto& o : outs) {
    std::ifstream in(o);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) ++seen[line];
    }
  }
  // Has to come before the loop below, because seen[id] adds an entry with 0 for an id that is not
  // there. Equal sizes plus a count of 1 for every queued id rule out lost, repeated and foreign
  // ids.
  EXPECT_EQ(seen.size(), queued.size());
  for (const auto& id : queued) EXPECT_EQ(seen[id], 1) << id;
  EXPECT_TRUE(list_tasks(std::string("pending"), cfg).empty());
}

}  // namespace
}  // namespace larkspan::db

namespace larkspan::db {
namespace {

// A worker that really ran and has ended: its id and the token it had.
TaskWorker ended_worker() {
  // The process sleeps for 30 seconds so that it is still alive when its start token is read; the
  // token could not be had afterwards.
  platform::ProcessOptions o;
  o.argv = {"sleep", "30"};
  auto p = platform::Process::spawn(o);
  TaskWorker w{p->pid(), platform::process_start_token(p->pid()).value_or("")};
  EXPECT_FALSE(w.start_token.empty());
  p->kill();
  // A killed child keeps its process id until it has been waited for, so the worker counts as
  // ended only after this.
  p->wait(10.0);
  return w;
}

TEST_F(Tasks, RunningTasksOfEndedWorkersAreMarkedError) {
  const TaskWorker me = this_task_worker();
  ASSERT_TRUE(platform::same_process_running(me.pid, me.start_token));
  const TaskWorker gone = ended_worker();
  EXPECT_FALSE(platform::same_process_running(gone.pid, gone.start_token));
  struct Case {
    const char* name;
    std::optional<TaskWorker> worker;
    bool running;
    bool marked;
  };
  // An id alone does not prove that a worker lives: the third case has this running process's id
  // but a token with "0" added, so it stands for an ended worker whose id was given out again. A
  // task without a recorded worker cannot be judged and is left alone, and one already done is not
  // touched even though its worker is gone.
  const std::vector<Case> cases = {
      {"ended worker", gone, true, true},
      {"live worker", me, true, false},
      {"reused id, other start", TaskWorker{me.pid, me.start_token + "0"}, true, true},
      {"no worker recorded", std::nullopt, true, false},
      {"ended worker, task already done", gone, false, false},
  };
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    std::string id = add_task("generate_exam", nullptr, cfg)["id"];
    ids[c.name] = id;
    if (c.running) {
      ASSERT_TRUE(claim_task_by_id(id, cfg, c.worker));
      update_task_progress(id, 40, "正在写入试卷...", cfg);
    } else {
      // This task is never claimed, so its worker is recorded by a separate call before the result
      // ends it.
      if (c.worker) record_task_worker(id, *c.worker, cfg);
      update_task_result(id, Json{{"status", "done"}}, "done", cfg);
    }
    if (c.worker) {
      auto stored = get_task_worker(id, cfg);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->pid, c.worker->pid);
      EXPECT_EQ(stored->start_token, c.worker->start_token);
    }
  }
  // One task only: nothing else is touched.
  EXPECT_EQ(fail_tasks_of_lost_workers(cfg, ids["live worker"]), std::vector<std::string>{});
  EXPECT_EQ((*get_task(ids["ended worker"], cfg))["status"], "running");

  auto marked = fail_tasks_of_lost_workers(cfg);
  for (const auto& c : cases) {
    auto row = *get_task(ids[c.name], cfg);
    bool was_marked = std::find(marked.begin(), marked.end(), ids[c.name]) != marked.end();
    EXPECT_EQ(was_marked, c.marked) << c.name;
    if (!c.marked) continue;
    EXPECT_EQ(row.size(), 9u);
    EXPECT_EQ(row["status"], "error") << c.name;
    EXPECT_EQ(row["progress"], 40);
    // The message is built from the last progress written, both its number and its text, so the
    // user can see how far the task came.
    const std::string msg = "任务中断: Worker 进程已意外结束，最后进度 40%（正在写入试卷...）";
    EXPECT_EQ(row["message"], msg);
    EXPECT_EQ(loads(row["result"].get<std::string>()), (Json{{"status", "failed"}, {"message", msg}}));
  }
  // The marked rows now have the status error, and only running ones are looked at, so a second
  // check finds nothing.
  EXPECT_TRUE(fail_tasks_of_lost_workers(cfg).empty()) << "marking happens once";
}

// An import's count of committed questions lives in its bank, written with
// each run; a task marked failed for its lost worker says how many questions
// the bank kept, and what was begun but not committed is not among them.
TEST_F(Tasks, StoredQuestionsOfAnImportReachTheLostWorkerMark) {
  const fs::path bank = dir.path() / "导入.lqbx";
  const fs::path missing = dir.path() / "没有.lqbx";
  create_question_db(bank);
  std::string id = add_task("parse_questions", Json{{"target_bank_path", bank.string()}}, cfg)["id"];
  // Claimed in the name of a process that has already ended, so the check at the end of the test
  // finds the task lost.
  ASSERT_TRUE(claim_task_by_id(id, cfg, ended_worker()));
  // The 505 is only progress text. The count reported later must come from the bank and will be 6.
  update_task_progress(id, 25, "Importing 505/2000...", cfg);
  // Zero means that the bank was read and holds nothing for this task; having no count at all is a
  // different answer, tested further down.
  EXPECT_EQ(task_stored_questions(id, cfg), 0) << "a bank that holds none of the task's questions";
  {
    Connection conn = detail::get_conn(bank);
    ImportCommits commits(conn, 3, std::chrono::hours(1));
    commits.count_for_task(id);
    // With runs of three, commits fall after the third and the sixth question, and the seventh
    // opens a run that is never finished: 3 + 3 = 6.
    for (int i = 0; i < 7; ++i) {
      commits.next();
      NewQuestion q;
      q.content_opc = "<w:p><w:r><w:t>题 " + std::to_string(i) + "</w:t></w:r></w:p>";
      // Passing the connection puts the question into the same transaction as the count, so that
      // both are committed or rolled back together.
      add_question(bank, q, &conn);
      commits.stored();
    }
    // Two runs of three are committed; the seventh question is not yet.
    EXPECT_EQ(task_stored_questions(id, cfg), 6);
    conn.rollback();  // as a kill would leave it
  }
  // The rollback takes away the seventh question but not the count, which was committed along with
  // the second run.
  EXPECT_EQ(task_stored_questions(id, cfg), 6);
  EXPECT_EQ(get_task(id, cfg)->size(), 9u);

  // No count for tasks that store no questions, a template, another bank's or a missing bank.
  const std::vector<std::pair<std::string, Json>> none = {
      {"generate_exam", Json{{"target_bank_path", bank.string()}}},
      {"parse_questions", Json{{"action", "generate_template"}, {"target_bank_path", bank.string()}}},
      {"parse_questions", Json::object()},
      {"parse_questions", Json{{"target_bank_path", missing.string()}}},
  };
  // Each of these has to give no value instead of 0, since a 0 would claim that a bank had been
  // looked at for imported questions.
  for (const auto& [type, params] : none)
    EXPECT_EQ(task_stored_questions(add_task(type, params, cfg)["id"], cfg), std::nullopt) << type << params.dump();
  EXPECT_FALSE(fs::exists(missing)) << "reading a count creates no bank";
  std::string other = add_task("parse_questions", Json{{"target_bank_path", bank.string()}}, cfg)["id"];
  // Counts are kept by task id, so a second import into the same bank does not inherit the six
  // questions of the first.
  EXPECT_EQ(task_stored_questions(other, cfg), 0) << "another task's count is its own";

  // The other tasks added here are still pending, so only the claimed one is marked.
  ASSERT_EQ(fail_tasks_of_lost_workers(cfg), std::vector<std::string>{id});
  auto row = *get_task(id, cfg);
  const std::string msg = "任务中断: Worker 进程已意外结束，最后进度 25%（Importing 505/2000...）；中断前已有 6 道题保存到题库";
  EXPECT_EQ(row["message"], msg);
  EXPECT_EQ(loads(row["result"].get<std::string>()),
            (Json{{"status", "failed"}, {"message", msg}, {"imported_count", 6}}));
}

TEST_F(Tasks, RowsStayReadableByProgramsThatDoNotKnowTheWorkerTable) {
  // An older program reads and writes task rows with their nine columns only.
  std::string id = add_task("x", nullptr, cfg)["id"];
  // Claimed with a worker on purpose: the row read back below must still have nine columns, with
  // the worker stored elsewhere.
  ASSERT_TRUE(claim_task_by_id(id, cfg, this_task_worker()));
  auto c = Connection::open_raw(cfg);
  auto row = c.query_one("SELECT * FROM tasks WHERE id = ?", {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size(), 9u);
  c.execute("INSERT INTO tasks (id, task_type, params, status, progress, message, created_at, updated_at) "
            "VALUES ('old', 'x', '{}', 'running', 5, '', '2026-01-01T00:00:00', '2026-01-01T00:00:00')");
  c.commit();
  c.close();
  // Neither row is marked: the first belongs to this process, which is alive, and the second has
  // no worker to check.
  EXPECT_TRUE(fail_tasks_of_lost_workers(cfg).empty()) << "a row without a recorded worker is left to the time-out";
  EXPECT_EQ((*get_task("old", cfg))["status"], "running");
}

}  // namespace
}  // namespace larkspan::db
