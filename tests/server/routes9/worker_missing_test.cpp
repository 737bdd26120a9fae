// The exam routes when the worker program cannot be started: a server copied
// into a folder of its own, without a worker beside it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <filesystem>
#include <mutex>
#include <thread>

#include "larkspan/common/json.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/snapshots.h"
#include "larkspan/db/tasks.h"
#include "../server_harness.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

TEST(ExamWithoutWorker, AnswersWorkerBusyAndKeepsTheSnapshot) {
  TempDir t("larkspan_routes9_noworker_");
  fs::path bin = t.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(server_exe(), bin / "larkspan-server");
  fs::permissions(bin / "larkspan-server", fs::perms::owner_all, fs::perm_options::add);
  fs::path home = t.path() / "home";
  // A basket with one item, so the route has something to record first.
  fs::path stl = home / "data" / "default.stl";
  db::create_basket_db(stl);
  db::add_basket_item(stl, "q1", "/banks/a.lqbx", std::string("choice"), std::string("<w:p><w:r><w:t>题</w:t></w:r></w:p>"));

  platform::ProcessOptions o;
  o.argv = {(bin / "larkspan-server").string(), "--port", "0", "--data-dir", home.string()};
  o.env_add["LARKSPAN_UPDATE_URL"] = "";
  auto proc = platform::Process::spawn(o);
  std::mutex mu;
  std::condition_variable cv;
  int port = 0;
  std::thread out = proc->forward_lines(platform::Stream::Stdout, [&](std::string_view line) {
    const std::string key = "Server starting on http://127.0.0.1:";
    std::lock_guard<std::mutex> lock(mu);
    if (line.substr(0, key.size()) == key) port = std::stoi(std::string(line.substr(key.size())));
    cv.notify_all();
  });
  std::thread err = proc->forward_lines(platform::Stream::Stderr, [](std::string_view) {});
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return port != 0; });
  }
  ASSERT_NE(port, 0);

  struct Case {
    std::string target;
    Json body;
    std::string prefix;
  } cases[] = {
      {"/api/exam/compose", {{"title", "期中"}}, "手动组卷前_"},
      {"/api/exam/auto-select", {{"rules", {{{"db_path", "/banks/a.lqbx"}, {"count", 1}}}}}, "抽题前_"},
      {"/api/exam/auto",
       {{"title", " 自动 "}, {"rules", {Json::object()}}, {"recent_unused_days", " 7 "}, {"save_mode", "interactive"},
        {"answer_position", "题后"}, {"analysis_position", "inline"}},
       "自动组卷前_"},
  };
  double score = 1;
  for (const auto& c : cases) {
    // A changed basket, so the snapshot is not skipped as unchanged.
    auto items = db::list_basket_items(stl);
    db::update_basket_item_score(stl, items[0]["id"].get<std::string>(), score++);
    HttpReply r = request(port, "POST", c.target, dumps_utf8(c.body));
    EXPECT_EQ(r.status, 503) << r.body;
    Json j = r.json();
    EXPECT_EQ(j["error"], "WORKER_BUSY");
    EXPECT_EQ(j["message"].get<std::string>().rfind("Worker 进程启动失败: ", 0), 0u) << r.body;
    bool snapshot = false;
    for (const auto& s : db::list_basket_snapshots(stl)) {
      snapshot = snapshot || s["name"].get<std::string>().rfind(c.prefix, 0) == 0;
    }
    EXPECT_TRUE(snapshot) << c.target;
  }
  // The rows the launcher marked failed.
  auto tasks = db::list_tasks(std::nullopt, home / "data" / "user_config.db");
  ASSERT_EQ(tasks.size(), 3u);
  std::map<std::string, Json> params;
  for (const auto& task : tasks) {
    EXPECT_EQ(task["status"], "error");
    params[task["task_type"].get<std::string>()] = Json::parse(task["params"].get<std::string>());
  }
  auto keys = [](const Json& m) {
    std::vector<std::string> out;
    for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
    return out;
  };
  const Json& compose = params["generate_exam"];
  EXPECT_EQ(keys(compose), (std::vector<std::string>{"stl_path", "title", "subtitle", "description", "include_answer",
                                                      "include_analysis", "answer_position", "analysis_position",
                                                      "numbering_mode", "scores", "per_question_scores",
                                                      "reserve_answer_space", "output_path", "output_dir"}));
  EXPECT_EQ(compose["stl_path"], stl.string());
  EXPECT_EQ(compose["answer_position"], "after");
  EXPECT_EQ(compose["output_dir"], "");
  const Json& automatic = params["auto_exam"];
  EXPECT_EQ(keys(automatic), (std::vector<std::string>{"stl_path", "title", "subtitle", "description", "rules",
                                                        "include_answer", "include_analysis", "answer_position",
                                                        "analysis_position", "numbering_mode", "scores",
                                                        "use_frequency_weight", "prioritize_recent_unused",
                                                        "recent_unused_days", "reserve_answer_space", "output_path",
                                                        "output_dir"}));
  EXPECT_EQ(automatic["title"], "自动");
  EXPECT_EQ(automatic["recent_unused_days"], 7);
  EXPECT_EQ(automatic["answer_position"], "after");
  EXPECT_EQ(automatic["analysis_position"], "inline");
  EXPECT_EQ(fs::path(automatic["output_dir"].get<std::string>()), home / "data" / "exam_temp");
  EXPECT_TRUE(fs::is_directory(home / "data" / "exam_temp"));
  EXPECT_EQ(keys(params["auto_select"]), (std::vector<std::string>{"stl_path", "rules", "use_frequency_weight",
                                                                   "prioritize_recent_unused", "recent_unused_days"}));

  proc->terminate();
  proc->wait(10.0);
  out.join();
  err.join();
}

}  // namespace
}  // namespace larkspan::test
