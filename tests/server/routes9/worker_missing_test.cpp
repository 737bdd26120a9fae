// The exam routes when the worker program cannot be started: a server copied
// into a folder of its own, without a worker beside it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "larkspan/common/json.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/snapshots.h"
#include "larkspan/db/tasks.h"
#include "../server_harness.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

// A server copied into a folder of its own, without a worker beside it, on
// a data folder with a basket of one item.
struct LoneServer {
  // Members are initialised in declaration order, and the paths below are built from t.path(), so
  // t has to stay first. Being first it is also destroyed last, after the destructor body has
  // stopped the server and joined the readers.
  TempDir t{"larkspan_routes9_noworker_"};
  fs::path home = t.path() / "home";
  // The same basket file is written by the test through the db functions and read by the server,
  // which gets home as its data folder.
  fs::path stl = home / "data" / "default.stl";
  // The bank the selection rules name (a rule without a bank is refused
  // before any task is queued).
  fs::path bank = t.path() / "banks" / "a.lqbx";
  std::shared_ptr<platform::Process> proc;
  std::mutex mu;
  std::condition_variable cv;
  int port = 0;  // guarded by mu
  std::thread out, err;

  // Prepares the files first, then starts the server and returns once the port is known or the
  // wait runs out. It reports no failure itself: port then stays 0, which is why each test asserts
  // on it before sending a request.
  LoneServer() {
    fs::path bin = t.path() / "bin";
    fs::create_directories(bin);
    // Only the server binary is copied, so the new folder holds nothing else that could be started
    // as a worker.
    fs::copy_file(server_exe(), bin / "larkspan-server");
    // perm_options::add keeps the permission bits the copy already has and adds read, write and
    // execute for the owner.
    fs::permissions(bin / "larkspan-server", fs::perms::owner_all, fs::perm_options::add);
    // A basket with one item, so the route has something to record first.
    db::create_question_db(bank);
    db::create_basket_db(stl);
    db::add_basket_item(stl, "q1", bank.string(), std::string("choice"),
                        std::string("<w:p><w:r><w:t>题</w:t></w:r></w:p>"));

    platform::ProcessOptions o;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number is
    // known only from the server's start line.
    o.argv = {(bin / "larkspan-server").string(), "--port", "0", "--data-dir", home.string()};
    o.env_add["LARKSPAN_UPDATE_URL"] = "";
    proc = platform::Process::spawn(o);
    // The callback runs on the reader thread, hence the lock around port.
    out = proc->forward_lines(platform::Stream::Stdout, [this](std::string_view line) {
      const std::string key = "Server starting on http://127.0.0.1:";
      std::lock_guard<std::mutex> lock(mu);
      // The comparison is also safe for lines shorter than the key, as substr then returns less
      // text and the match fails. stoi stops at the first character that is not a digit, so text
      // after the port does no harm.
      if (line.substr(0, key.size()) == key) port = std::stoi(std::string(line.substr(key.size())));
      cv.notify_all();
    });
    // The lines are dropped, but the stream still has to be read: a full pipe would block the
    // server on its next write.
    err = proc->forward_lines(platform::Stream::Stderr, [](std::string_view) {});
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is tested before the first sleep, so a port found before this point is not
    // missed, and wake-ups caused by other output lines do not end the wait.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return port != 0; });
  }
  // The order matters: the readers finish when the server's streams close, so the process is
  // stopped before the joins. Both threads must be joined here, since destroying a joinable
  // std::thread ends the program and the stdout callback uses mu, cv and port.
  ~LoneServer() {
    proc->terminate();
    proc->wait(10.0);
    out.join();
    err.join();
  }
  fs::path tasks_db() const { return home / "data" / "user_config.db"; }
};

// Sends one request to each of three exam routes, then checks what remains after the failed start:
// the error reply, a basket snapshot and a task row with normalised options.
TEST(ExamWithoutWorker, AnswersWorkerBusyAndKeepsTheSnapshot) {
  LoneServer server;
  ASSERT_NE(server.port, 0);
  const int port = server.port;
  const fs::path& stl = server.stl;
  const fs::path& home = server.home;

  // No prefix is the beginning of another, so a snapshot left by an earlier case cannot satisfy a
  // later one.
  struct Case {
    std::string target;
    Json body;
    std::string prefix;
  } cases[] = {
      {"/api/exam/compose", {{"title", "期中"}}, "手动组卷前_"},
      {"/api/exam/auto-select", {{"rules", {{{"db_path", server.bank.string()}, {"count", 1}}}}}, "抽题前_"},
      {"/api/exam/auto",
       {{"title", " 自动 "}, {"rules", {{{"db_path", server.bank.string()}, {"count", 1}}}}, {"recent_unused_days", " 7 "},
        {"save_mode", "interactive"},
        {"answer_position", "题后"}, {"analysis_position", "inline"}},
       "自动组卷前_"},
  };
  // Goes up with each case, so the only item gets score 1, then 2, then 3, and the basket differs
  // each time.
  double score = 1;
  for (const auto& c : cases) {
    // A changed basket, so the snapshot is not skipped as unchanged.
    auto items = db::list_basket_items(stl);
    db::update_basket_item_score(stl, items[0]["id"].get<std::string>(), score++);
    HttpReply r = request(port, "POST", c.target, dumps_utf8(c.body));
    EXPECT_EQ(r.status, 503) << r.body;
    Json j = r.json();
    EXPECT_EQ(j["error"], "WORKER_BUSY");
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(j["message"].get<std::string>().rfind("Worker 进程启动失败: ", 0), 0u) << r.body;
    bool snapshot = false;
    for (const auto& s : db::list_basket_snapshots(stl)) {
      snapshot = snapshot || s["name"].get<std::string>().rfind(c.prefix, 0) == 0;
    }
    EXPECT_TRUE(snapshot) << c.target;
  }
  // The rows the launcher marked failed.
  auto tasks = db::list_tasks(std::nullopt, server.tasks_db());
  ASSERT_EQ(tasks.size(), 3u);
  // Keyed by task type. A type that was never queued would yield a null value below, whose empty
  // key list fails the comparison.
  std::map<std::string, Json> params;
  for (const auto& task : tasks) {
    EXPECT_EQ(task["status"], "error");
    // The params column holds JSON as text, so it needs a parse of its own.
    params[task["task_type"].get<std::string>()] = Json::parse(task["params"].get<std::string>());
  }
  // Returns the keys in iteration order. The expected lists are not alphabetical, so they match
  // only while Json keeps insertion order.
  auto keys = [](const Json& m) {
    std::vector<std::string> out;
    for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
    return out;
  };
  // The reference stays valid through the later lookups, because inserting into a std::map does
  // not move its elements.
  const Json& compose = params["generate_exam"];
  EXPECT_EQ(keys(compose), (std::vector<std::string>{"stl_path", "title", "subtitle", "description", "include_answer",
                                                      "include_analysis", "answer_position", "analysis_position",
                                                      "numbering_mode", "scores", "per_question_scores",
                                                      "reserve_answer_space", "output_path", "output_dir"}));
  EXPECT_EQ(compose["stl_path"], stl.string());
  // The request named no position, so this is the default.
  EXPECT_EQ(compose["answer_position"], "after");
  EXPECT_EQ(compose["output_dir"], "");
  const Json& automatic = params["auto_exam"];
  EXPECT_EQ(keys(automatic), (std::vector<std::string>{"stl_path", "title", "subtitle", "description", "rules",
                                                        "include_answer", "include_analysis", "answer_position",
                                                        "analysis_position", "numbering_mode", "scores",
                                                        "use_frequency_weight", "prioritize_recent_unused",
                                                        "recent_unused_days", "reserve_answer_space", "output_path",
                                                        "output_dir"}));
  // The request sent padded text: " 自动 " is trimmed, " 7 " becomes the number 7, and 题后 is stored
  // as "after".
  EXPECT_EQ(automatic["title"], "自动");
  EXPECT_EQ(automatic["recent_unused_days"], 7);
  EXPECT_EQ(automatic["answer_position"], "after");
  EXPECT_EQ(automatic["analysis_position"], "inline");
  // With save_mode "interactive" and no output path, the exam folder is filled in; the compose
  // request above had no save_mode and kept an empty output_dir.
  EXPECT_EQ(fs::path(automatic["output_dir"].get<std::string>()), home / "data" / "exam_temp");
  // The folder exists although no worker ran, so the server side creates it.
  EXPECT_TRUE(fs::is_directory(home / "data" / "exam_temp"));
  EXPECT_EQ(keys(params["auto_select"]), (std::vector<std::string>{"stl_path", "rules", "use_frequency_weight",
                                                                   "prioritize_recent_unused", "recent_unused_days"}));

}

// The options of a queued exam task are stored as text that older programs
// read: every member, with its key order and its form, stays as it was.
TEST(ExamWithoutWorker, StoresTheTaskOptionsAsBefore) {
  LoneServer server;
  ASSERT_NE(server.port, 0);
  // The outer braces make an array and the inner ones its single object, giving one rule.
  const Json rules = {{{"db_path", server.bank.string()}, {"question_type", "选择题"}, {"count", 2},
                       {"score_per_question", 2.5}}};
  struct Case {
    std::string target;
    Json body;
    // {BANK} is a placeholder too, for the path of the question bank.
    std::string params;  // {STL} and {TEMP} stand for the basket and the exam folder
  } cases[] = {
      {"/api/exam/compose",
       {{"title", " 期末 "}, {"subtitle", " 副标题 "}, {"description", "说明\n第二行"}, {"include_answer", false},
        {"include_analysis", true}, {"answer_position", "题后"}, {"analysis_position", "卷末"},
        {"numbering_mode", "global"}, {"scores", {{"choice", 5}, {"fill", 2.5}}}, {"per_question_scores", {{"q1", 3}}},
        {"reserve_answer_space", false}, {"output_path", "/out/期末.docx"}, {"output_dir", "/out"}},
       R"({"stl_path": "{STL}", "title": "\u671f\u672b", "subtitle": "\u526f\u6807\u9898", )"
       R"("description": "\u8bf4\u660e\n\u7b2c\u4e8c\u884c", "include_answer": false, )"
       R"("include_analysis": true, "answer_position": "after", "analysis_position": "end", )"
       R"("numbering_mode": "global", "scores": {"choice": 5, "fill": 2.5}, )"
       R"("per_question_scores": {"q1": 3}, "reserve_answer_space": false, )"
       R"("output_path": "/out/\u671f\u672b.docx", "output_dir": "/out"})"},
      {"/api/exam/compose", {{"title", "t"}, {"save_mode", "interactive"}},
       R"({"stl_path": "{STL}", "title": "t", "subtitle": "", "description": "", "include_answer": true, )"
       R"("include_analysis": false, "answer_position": "after", "analysis_position": "end", )"
       R"("numbering_mode": "by_type", "scores": {}, "per_question_scores": {}, )"
       R"("reserve_answer_space": true, "output_path": null, "output_dir": "{TEMP}"})"},
      {"/api/exam/auto",
       {{"title", "自动"}, {"rules", rules}, {"use_frequency_weight", true}, {"prioritize_recent_unused", true},
        {"recent_unused_days", "30"}, {"include_analysis", true}, {"answer_position", "end"},
        {"numbering_mode", "global"}, {"scores", {{"choice", 1}}}, {"output_path", "/out/a.docx"}},
       R"({"stl_path": "{STL}", "title": "\u81ea\u52a8", "subtitle": "", "description": "", )"
       R"("rules": [{"db_path": "{BANK}", "question_type": "\u9009\u62e9\u9898", "count": 2, )"
       R"("score_per_question": 2.5}], "include_answer": true, "include_analysis": true, )"
       R"("answer_position": "end", "analysis_position": "end", "numbering_mode": "global", )"
       R"("scores": {"choice": 1}, "use_frequency_weight": true, "prioritize_recent_unused": true, )"
       R"("recent_unused_days": 30, "reserve_answer_space": true, "output_path": "/out/a.docx", )"
       R"("output_dir": ""})"},
      {"/api/exam/auto-select",
       {{"rules", rules}, {"use_frequency_weight", true}, {"prioritize_recent_unused", true},
        {"recent_unused_days", 14.9}},
       R"({"stl_path": "{STL}", "rules": [{"db_path": "{BANK}", )"
       R"("question_type": "\u9009\u62e9\u9898", "count": 2, "score_per_question": 2.5}], )"
       R"("use_frequency_weight": true, "prioritize_recent_unused": true, "recent_unused_days": 14})"},
  };
  // Ids of the tasks met so far. Rows of earlier cases stay in the table, so this is how the new
  // row is told apart.
  std::set<std::string> seen;
  for (const auto& c : cases) {
    HttpReply r = request(server.port, "POST", c.target, dumps_utf8(c.body));
    EXPECT_EQ(r.status, 503) << r.body;
    std::string stored;
    for (const auto& task : db::list_tasks(std::nullopt, server.tasks_db())) {
      // insert reports true only for an id not seen before. If the request queued nothing, stored
      // stays empty and the comparison below fails.
      if (seen.insert(task["id"].get<std::string>()).second) stored = task["params"].get<std::string>();
    }
    // Paths are inserted as they are, without JSON escaping, so the match relies on a temporary
    // path free of characters that JSON would escape.
    std::string want = str::replace_all(c.params, "{STL}", server.stl.string());
    want = str::replace_all(want, "{TEMP}", (server.home / "data" / "exam_temp").string());
    want = str::replace_all(want, "{BANK}", server.bank.string());
    EXPECT_EQ(stored, want) << c.target << " " << c.body.dump();
  }
}

}  // namespace
}  // namespace larkspan::test
