// A worker killed while it writes an exam paper: no empty or partial .docx
// ever stands under a final name, and the task reads "error" at the next
// status poll or the next server start, with how far the worker got.
#include <gtest/gtest.h>
#include <zip.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "larkspan/common/strings.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/settings.h"
#include "larkspan/db/task_claim.h"
#include "larkspan/db/tasks.h"
#include "larkspan/platform/process.h"
#include "larkspan/platform/process_identity.h"
#include "server_harness.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// True when the file is a whole archive: the central directory is
// consistent and every entry reads to its end with a matching CRC.
bool complete_archive(const fs::path& file, std::string& why) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    why = "not an archive (libzip error " + std::to_string(err) + ")";
    return false;
  }
  bool ok = zip_get_num_entries(z, 0) > 0;
  char buf[65536];
  for (zip_int64_t i = 0; ok && i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) {
      ok = false;
      break;
    }
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
    }
    ok = n == 0;
    zip_fclose(f);
  }
  zip_discard(z);
  if (!ok) why = "an entry does not read back";
  return ok;
}

class PaperKill : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServerProcess>(home());
    ASSERT_NE(server->port(), 0);
    const std::string bank = db::get_setting("last_opened_db", config_db()).value_or("");
    // A paper that takes a while to write: many questions with large images
    // that do not compress.
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    for (int i = 0; i < 24; ++i) {
      const std::string rid = "rId" + std::to_string(10 + i);
      const std::string content = "<w:p><w:r><w:t>第 " + std::to_string(i) + " 题</w:t></w:r><w:r><w:drawing>"
                                  "<a:blip r:embed=\"" + rid + "\"/></w:drawing></w:r></w:p>";
      db::NewQuestion nq;
      nq.content_opc = content;
      const std::string id = db::add_question(bank, nq)["id"];
      std::string image = "\x89PNG\r\n\x1a\n";
      image.resize(1536 * 1024);
      rnd.read(image.data() + 8, static_cast<std::streamsize>(image.size() - 8));
      db::add_question_media_batch(bank, id, {{rid, "image_" + rid + ".png", image}});
      auto r = post("/api/basket/add", Json{{"question_id", id}, {"source_db", bank}, {"question_type", "choice"},
                                            {"content_opc", content}, {"score", 2}});
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path config_db() const { return home() / "data" / "user_config.db"; }
  fs::path out() const { return dir.path() / "papers"; }
  HttpReply post(const std::string& target, const Json& body) {
    return request(server->port(), "POST", target, dumps_utf8(body));
  }
  Json status(const std::string& id) {
    return request(server->port(), "GET", "/api/task/" + id + "/status").json()["data"];
  }
  // Queues a paper and returns its task id and the worker, once it runs.
  std::pair<std::string, db::TaskWorker> start_paper(const std::string& title) {
    auto r = post("/api/exam/compose", Json{{"title", title}, {"output_dir", out().string()}});
    EXPECT_EQ(r.status, 200) << r.body;
    std::string id = r.json()["data"]["task_id"];
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (auto w = db::get_task_worker(id, config_db())) return {id, *w};
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the worker never claimed " << id;
    return {id, {}};
  }
  Json wait_end(const std::string& id, double seconds, std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    Json last;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    do {
      last = status(id);
      if (last["status"] != "running" && last["status"] != "pending") break;
      std::this_thread::sleep_for(step);
    } while (Clock::now() < deadline);
    return last;
  }
  void expect_only_whole_papers(const std::string& when) {
    if (!fs::exists(out())) return;
    for (const auto& e : fs::directory_iterator(out())) {
      const std::string name = e.path().filename().string();
      if (!str::ends_with(name, ".docx")) continue;  // our temporary files end in .tmp
      std::string why;
      EXPECT_GT(fs::file_size(e.path()), 0u) << name << " " << when;
      EXPECT_TRUE(complete_archive(e.path(), why)) << name << " " << when << ": " << why;
    }
  }

  TempDir dir{"larkspan_paper_kill_"};
  std::unique_ptr<ServerProcess> server;
};

TEST_F(PaperKill, KilledAtTenMomentsLeavesNoBrokenPaper) {
  // Papers without a kill: how long a worker runs here. The shortest of
  // three: the first also warms the caches, and a busy machine can stretch
  // any one run, which would put the later kill moments after the end of a
  // paper written at the usual pace.
  double took = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto [whole, w0] = start_paper("整卷" + std::to_string(run + 1));
    auto t0 = Clock::now();
    Json done = wait_end(whole, 120, std::chrono::milliseconds(2));
    ASSERT_EQ(done["status"], "done") << done.dump();
    took = std::min(took, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  expect_only_whole_papers("after the whole papers");
  size_t papers = 0;
  for (const auto& e : fs::directory_iterator(out())) papers += str::ends_with(e.path().string(), ".docx");
  ASSERT_EQ(papers, 3u);

  // Ten moments: seven spread over the run, three inside the archive step
  // (when a temporary file of the paper shows up in the folder, and shortly
  // after).
  auto temp_names = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out()))
      if (e.path().filename().string().find(".tmp") != std::string::npos) names.insert(e.path().filename().string());
    return names;
  };
  auto temp_files = [&] { return static_cast<int>(temp_names().size()); };
  // A temporary file not among `seen`: the new writer's own.
  auto new_temp_file = [&](const std::set<std::string>& seen) {
    for (const auto& n : temp_names())
      if (!seen.count(n)) return true;
    return false;
  };
  int killed_running = 0, killed_in_archive = 0;
  for (int k = 1; k <= 10; ++k) {
    const auto before = temp_names();
    auto [id, worker] = start_paper("卷" + std::to_string(k));
    std::string when;
    if (k <= 7) {
      std::this_thread::sleep_for(std::chrono::duration<double>(took * k / 8.0));
      when = "kill " + std::to_string(k) + " at " + std::to_string(took * k / 8.0) + " s";
    } else {
      auto deadline = Clock::now() + std::chrono::seconds(30);
      while (!new_temp_file(before) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(std::chrono::milliseconds(k == 8 ? 0 : k == 9 ? 15 : 40));
      when = "kill " + std::to_string(k) + " inside the archive step";
    }
    ASSERT_GT(worker.pid, 0);
    bool was_running = platform::same_process_running(worker.pid, worker.start_token);
    ::kill(static_cast<pid_t>(worker.pid), SIGKILL);
    Json end = wait_end(id, 10);
    if (end["status"] == "done") {
      EXPECT_TRUE(fs::exists(end["result"]["output_path"].get<std::string>())) << when;
    } else {
      ++killed_running;
      EXPECT_EQ(end["status"], "error") << when << " " << end.dump();
      EXPECT_TRUE(was_running) << when;
    }
    expect_only_whole_papers(when);
    // Each writer swept what the one killed before it left: at most this
    // kill's own file is left.
    EXPECT_LE(temp_files(), 1) << when;
    killed_in_archive += k > 7 && temp_files() == 1;
  }
  // Kills inside the archive step leave our temporary files, never under a
  // final name; the next paper written into the folder sweeps them.
  const int leftovers = temp_files();
  EXPECT_GE(killed_in_archive, 1) << "some kills should land inside the archive step";
  auto [next, w_next] = start_paper("扫尾卷");
  ASSERT_EQ(wait_end(next, 120)["status"], "done");
  EXPECT_EQ(temp_files(), 0);
  expect_only_whole_papers("after the sweeping paper");
  RecordProperty("temporary_files_left", leftovers);
  RecordProperty("paper_seconds", std::to_string(took));
  RecordProperty("killed_while_running", killed_running);
  EXPECT_GE(killed_running, 5) << "most kills should land while the paper is written";
}

TEST_F(PaperKill, ServerStartMarksTasksOfWorkersThatDiedUnwatched) {
  // The server dies first, then its worker: nobody watched the worker end.
  auto [id, worker] = start_paper("无人看管");
  // Held still as soon as it runs, so that it cannot finish its paper before
  // the server is gone.
  ::kill(static_cast<pid_t>(worker.pid), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(static_cast<pid_t>(server->process().pid()), SIGKILL);
  server->stop();
  ::kill(static_cast<pid_t>(worker.pid), SIGKILL);
  for (int i = 0; i < 200 && platform::same_process_running(worker.pid, worker.start_token); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto row = *db::get_task(id, config_db());
  ASSERT_EQ(row["status"], "running") << "nothing marked the task yet";
  const int64_t progress = row["progress"];

  server = std::make_unique<ServerProcess>(home());
  ASSERT_NE(server->port(), 0);
  row = *db::get_task(id, config_db());  // marked at start-up, before any poll
  EXPECT_EQ(row["status"], "error");
  std::string msg = row["message"];
  EXPECT_EQ(msg.rfind("任务中断: Worker 进程已意外结束，最后进度 " + std::to_string(progress) + "%", 0), 0u) << msg;
  Json s = status(id);
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["result"]["message"], msg);
  expect_only_whole_papers("after the unwatched kill");
}

TEST_F(PaperKill, StatusPollMarksATaskWhoseWorkerIsGone) {
  // A worker that ended while claiming a task (a process this server never
  // started): the next poll reports it at once, not after the silent time-out.
  platform::ProcessOptions o;
  o.argv = {"sleep", "30"};
  auto p = platform::Process::spawn(o);
  db::TaskWorker gone{p->pid(), platform::process_start_token(p->pid()).value_or("")};
  p->kill();
  p->wait(10.0);
  std::string id = db::add_task("generate_exam", Json::object(), config_db())["id"];
  ASSERT_TRUE(db::claim_task_by_id(id, config_db(), gone));
  db::update_task_progress(id, 35, "正在写入文档...", config_db());
  Json s = status(id);
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["progress"], 35);
  EXPECT_EQ(s["message"], "任务中断: Worker 进程已意外结束，最后进度 35%（正在写入文档...）");
  EXPECT_EQ(s["result"]["status"], "failed");
  // A task whose worker still runs stays running.
  std::string live = db::add_task("generate_exam", Json::object(), config_db())["id"];
  ASSERT_TRUE(db::claim_task_by_id(live, config_db(), db::this_task_worker()));
  EXPECT_EQ(status(live)["status"], "running");
}

}  // namespace
}  // namespace larkspan::test
