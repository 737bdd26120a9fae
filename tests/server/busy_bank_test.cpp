// A bank that other programs hold locked while a teacher's requests arrive
// (create, edit, batch import): a lock held for a moment is waited for; one
// held past the wait is answered 503 DATABASE_BUSY with the reason and
// changes nothing, never 500; and workers importing into the bank with no
// server watching them (one of them killed midway) leave room for every
// request between their runs of questions.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "larkspan/db/connection.h"
#include "larkspan/db/task_files.h"
#include "larkspan/db/tasks.h"
#include "larkspan/platform/process.h"
#include "flat_doc.h"
#include "server_harness.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

class BusyBank : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServerProcess>(home());
    ASSERT_NE(server->port(), 0);
    bank = request(server->port(), "GET", "/api/settings").json()["data"]["last_opened_db"].get<std::string>();
    auto made = call("POST", "/api/questions", {{"db_path", bank}, {"content_opc", para("已有的题")}});
    ASSERT_EQ(made.status, 200) << made.body;
    qid = made.json()["data"]["id"].get<std::string>();
  }
  void TearDown() override {
    for (auto& p : others) {
      p->kill_tree();
      p->wait(10.0);
    }
    server.reset();
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path config() const { return home() / "data" / "user_config.db"; }
  HttpReply call(const std::string& method, const std::string& target, const Json& body) {
    return request(server->port(), method, target, dumps_utf8(body), {}, true, 120000);
  }
  // The teacher's writes, each new (tag tells them apart).
  struct Write {
    std::string kind, method, target;
    Json body;
  };
  std::vector<Write> writes(const std::string& tag) const {
    return {
        {"create", "POST", "/api/questions", {{"db_path", bank}, {"content_opc", para("新题 " + tag)}}},
        {"edit", "PUT", "/api/questions/" + qid + "/edit", {{"db_path", bank}, {"analysis", "解析 " + tag}}},
        {"batch import", "POST", "/api/questions/batch-import",
         {{"db_path", bank}, {"questions", {{{"stem_opc", para("批量一 " + tag)}}, {{"stem_opc", para("批量二 " + tag)}}}}}},
    };
  }
  // The sqlite3 shell holding the bank's write lock for `seconds`; returns
  // once it holds the lock (the command it runs inside its transaction
  // leaves a file).
  void hold_lock(int seconds) {
    const fs::path sign = dir.path() / ("locked" + std::to_string(others.size()));
    platform::ProcessOptions o;
    o.argv = {"sqlite3", "-batch", "-bail", "-cmd", ".timeout 20000", bank,
              "BEGIN IMMEDIATE; INSERT OR REPLACE INTO bank_meta (key, value) VALUES ('held_by', 'sqlite3');",
              ".shell touch '" + sign.string() + "' && sleep " + std::to_string(seconds), "COMMIT;"};
    o.new_process_group = true;  // its sleep goes with it
    others.push_back(platform::Process::spawn(o));
    ASSERT_TRUE(eventually([&] { return fs::exists(sign); }, 30s)) << "the shell did not take the lock";
  }
  // Read through a connection of its own, closed at once (this process
  // holds no other connection to the bank).
  int64_t stored_with(const std::string& text) {
    db::Connection c = db::Connection::open_raw(bank, true);
    return c.query_value("SELECT count(*) FROM questions WHERE content_opc LIKE ?", {"%" + text + "%"})->as_int();
  }

  TempDir dir{"larkspan_busy_bank_"};
  std::unique_ptr<ServerProcess> server;
  std::string bank, qid;
  std::vector<std::shared_ptr<platform::Process>> others;
};

TEST_F(BusyBank, ALockHeldBrieflyIsWaitedForOneHeldLongIsABusyBank) {
  // Held for a moment: every write waits for it and is done.
  ASSERT_NO_FATAL_FAILURE(hold_lock(2));
  for (const auto& w : writes("等一下")) {
    auto r = call(w.method, w.target, w.body);
    EXPECT_EQ(r.status, 200) << w.kind << ": " << r.body;
  }
  EXPECT_EQ(stored_with("等一下"), 3);

  // Held past the wait: each write says the bank is busy, and nothing of it
  // is kept.
  ASSERT_NO_FATAL_FAILURE(hold_lock(300));
  std::vector<std::thread> threads;
  std::vector<HttpReply> replies(3);
  const auto busy = writes("太忙");
  for (size_t i = 0; i < busy.size(); ++i)
    threads.emplace_back([&, i] { replies[i] = call(busy[i].method, busy[i].target, busy[i].body); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < busy.size(); ++i) {
    EXPECT_EQ(replies[i].status, 503) << busy[i].kind << ": " << replies[i].body;
    EXPECT_EQ(dumps_utf8(replies[i].json()), R"({"success": false, "error": "DATABASE_BUSY", )"
                                             R"("message": "题库正忙：另一个程序正在写入，请稍后重试"})")
        << busy[i].kind;
  }
  others.back()->kill_tree();
  others.back()->wait(10.0);
  EXPECT_EQ(stored_with("太忙"), 0);
  EXPECT_EQ(request(server->port(), "GET", "/api/questions/" + qid).json()["data"]["analysis"], "解析 等一下");

  // The lock gone, the same writes are done.
  for (const auto& w : busy) {
    auto r = call(w.method, w.target, w.body);
    EXPECT_EQ(r.status, 200) << w.kind << ": " << r.body;
  }
  EXPECT_EQ(stored_with("太忙"), 3);
}

// Three workers import into the bank with no server watching them (as after
// the server that started them went away); one is killed midway. Requests
// go on meanwhile: none is answered 500, and every kind gets through.
TEST_F(BusyBank, OrphanedWorkersImportingLeaveRoomForRequests) {
  std::vector<std::string> tasks;
  for (int w = 0; w < 3; ++w) {
    // Stems of their own, so that no worker's questions are another's.
    const fs::path input = db::write_task_input(numbered_flat_opc(6000, 300 + static_cast<size_t>(w)));
    tasks.push_back(db::add_task("parse_questions", Json{{"target_bank_path", bank}, {"word_open_xml_file", input.string()}},
                                 config())["id"]);
    platform::ProcessOptions o;
    o.argv = {(fs::path(LARKSPAN_BIN_DIR) / "larkspan-worker").string(), "--data-dir", home().string(), "--task-id",
              tasks.back()};
    o.stdout_mode = platform::StreamMode::Null;
    o.stderr_mode = platform::StreamMode::Null;
    others.push_back(platform::Process::spawn(o));
  }
  // The workers have begun to store questions.
  ASSERT_TRUE(eventually([&] { return stored_with("xxxxx") > 500; }, 120s));

  std::mutex mu;
  std::map<std::string, std::map<int, int>> statuses;  // kind -> status -> count
  std::vector<std::string> refusals;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; !stop; ++n) {
        const auto all = writes(std::to_string(c) + "-" + std::to_string(n));
        const Write& w = all[static_cast<size_t>(n) % all.size()];
        auto r = call(w.method, w.target, w.body);
        std::lock_guard<std::mutex> lock(mu);
        ++statuses[w.kind][r.status];
        if (r.status != 200) refusals.push_back(w.kind + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
      }
    });
  }
  std::this_thread::sleep_for(3s);
  others[0]->kill();  // one worker killed midway
  others[0]->wait(10.0);
  std::this_thread::sleep_for(12s);
  stop = true;
  for (auto& t : clients) t.join();

  for (const auto& kind : {"create", "edit", "batch import"}) {
    EXPECT_GT(statuses[kind][200], 0) << kind << " never got through";
    EXPECT_EQ(statuses[kind][500], 0) << kind;
  }
  for (const auto& r : refusals)
    EXPECT_NE(r.find("\"error\": \"DATABASE_BUSY\""), std::string::npos) << "refused otherwise than as busy: " << r;
  std::string tally;
  for (const auto& [kind, by] : statuses)
    for (const auto& [st, n] : by) tally += kind + " " + std::to_string(st) + ": " + std::to_string(n) + "; ";
  RecordProperty("statuses", tally);
}

}  // namespace
}  // namespace larkspan::test
