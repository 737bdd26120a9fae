// A real server whose banks folder is a small file system filled to the
// last byte: a bank create answers "磁盘空间不足" and leaves no file (the name
// stays free), and a Word import into a bank there lists why its questions
// were not stored. Needs the right to mount a tmpfs (root in the test
// machine); skipped where the system refuses.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "larkspan/common/strings.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/question_query.h"
#include "larkspan/db/tasks.h"
#include "flat_doc.h"
#include "server_harness.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

// A tmpfs of `size` mounted on `where` for the object's life.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, const std::string& size) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Writes a filler file until the file system refuses another byte.
  void fill() {
    std::FILE* f = std::fopen((where_ / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    // The last partial block too, byte by byte.
    std::FILE* g = std::fopen((where_ / "filler2").c_str(), "wb");
    if (g) {
      while (std::fputc('f', g) != EOF && std::fflush(g) == 0) {
      }
      std::fclose(g);
    }
  }
  // Gives `bytes` back: the filler is cut by that much.
  void leave(std::uintmax_t bytes) {
    std::error_code ec;
    const auto size = fs::file_size(where_ / "filler", ec);
    if (!ec) fs::resize_file(where_ / "filler", size > bytes ? size - bytes : 0, ec);
  }
  void free_space() {
    std::error_code ec;
    fs::remove(where_ / "filler", ec);
    fs::remove(where_ / "filler2", ec);
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string why_;
};

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for the default bank, a second new one and their write-ahead logs
    // once the filler is gone (an empty bank with its search table is about
    // 150 KB).
    disk = std::make_unique<SmallDisk>(banks(), "1m");
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->why();
    server = std::make_unique<ServerProcess>(dir.path() / "home");
    ASSERT_NE(server->port(), 0);
  }
  void TearDown() override {
    server.reset();  // no file of the small disk is held open at the unmount
    disk.reset();
  }
  fs::path banks() const { return dir.path() / "home" / "data" / "banks"; }

  TempDir dir{"larkspan_disk_full_"};
  std::unique_ptr<SmallDisk> disk;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(DiskFull, ABankCreateSaysSoAndLeavesTheNameFree) {
  disk->fill();
  auto r = request(server->port(), "POST", "/api/banks/create", R"({"name": "满盘题库"})");
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(r.json()["error"], "DISK_FULL");
  EXPECT_EQ(r.json()["message"], "磁盘空间不足");
  for (const auto& e : fs::directory_iterator(banks()))
    EXPECT_FALSE(str::starts_with(e.path().filename().string(), "满盘题库")) << "left behind: " << e.path();

  // Space again: the same name is free and the bank is whole.
  disk->free_space();
  auto again = request(server->port(), "POST", "/api/banks/create", R"({"name": "满盘题库"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(fs::exists(banks() / "满盘题库.lqbx"));
  EXPECT_EQ(request(server->port(), "GET", "/health").status, 200);
}

TEST_F(DiskFull, AWordImportListsWhyItsQuestionsWereNotStored) {
  const fs::path bank = banks() / "导入.lqbx";
  db::create_question_db(bank);
  // Forty questions, each with a long stem, so that they cannot fit.
  const std::string body_xml = numbered_flat_opc(40, 3000);
  // Room for the bank's side files and a few questions, not for forty.
  disk->fill();
  disk->leave(96 * 1024);
  auto r = request(server->port(), "POST", "/api/questions/import",
                   Json{{"db_path", bank.string()}, {"word_open_xml", body_xml}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json()["data"]["task_id"];
  Json row;
  ASSERT_TRUE(eventually([&] {
    auto t = db::get_task(id, dir.path() / "home" / "data" / "user_config.db");
    if (!t || ((*t)["status"] != "done" && (*t)["status"] != "error")) return false;
    row = *t;
    return true;
  }, std::chrono::seconds(120)));
  Json result = loads(row["result"].get<std::string>());
  const std::string message = result["message"];
  EXPECT_NE(message.find("Total found: 40;"), std::string::npos) << message;
  EXPECT_NE(message.find("导入失败"), std::string::npos) << message;
  EXPECT_NE(message.find("磁盘空间不足"), std::string::npos) << message;
  EXPECT_EQ(message.find("Errors:"), std::string::npos) << message;
  EXPECT_GT(result["error_count"].get<int>(), 0);
  EXPECT_EQ(result["error_count"].get<int>() + result["imported_count"].get<int>(), 40) << "every question accounted for";
  EXPECT_EQ(request(server->port(), "GET", "/health").status, 200);
}

// The whole data folder on a small file system: filled to the last byte, the
// server still starts and serves what it can read, and every write says
// "磁盘空间不足"; mounted read-only, it starts and says "数据目录只读".
class DataFolderOnASmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = std::make_unique<SmallDisk>(home(), "8m");
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->why();
    // A bank with a question, a basket holding it: the state a teacher's
    // folder is in when the disk runs full.
    ServerProcess first(home());
    ASSERT_NE(first.port(), 0);
    Json settings = request(first.port(), "GET", "/api/settings").json()["data"];
    bank = settings["last_opened_db"].get<std::string>();
    auto made = request(first.port(), "POST", "/api/questions",
                        Json{{"db_path", bank}, {"content_opc", "<w:p><w:r><w:t>满盘前的题</w:t></w:r></w:p>"}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    qid = made.json()["data"]["id"].get<std::string>();
    auto added = request(first.port(), "POST", "/api/basket/add", Json{{"question_id", qid}, {"source_db", bank}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
  }
  void TearDown() override {
    server.reset();
    disk.reset();
  }
  fs::path home() const { return dir.path() / "home"; }

  void start() {
    server = std::make_unique<ServerProcess>(home());
    ASSERT_NE(server->port(), 0) << "the server did not start";
  }
  HttpReply call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    return request(server->port(), method, target, body.is_null() ? "" : dumps_utf8(body));
  }
  // Writes of every kind: a question, an import, the basket, a snapshot,
  // the knowledge tree, the settings, a new bank.
  std::vector<std::tuple<std::string, std::string, Json>> writes() const {
    const std::string p = "<w:p><w:r><w:t>新题</w:t></w:r></w:p>";
    return {
        {"POST", "/api/questions", {{"db_path", bank}, {"content_opc", p}}},
        {"POST", "/api/questions/batch-import", {{"db_path", bank}, {"questions", {{{"stem_opc", p}}}}}},
        {"PUT", "/api/questions/" + qid + "/edit", {{"db_path", bank}, {"difficulty", "难"}}},
        {"POST", "/api/basket/add", {{"question_id", "另一题"}, {"source_db", bank}, {"content_opc", p}}},
        {"POST", "/api/basket/snapshots", {{"name", "满盘快照"}}},
        {"POST", "/api/metadata/knowledge-points", {{"db_path", bank}, {"name", "函数"}}},
        {"PUT", "/api/settings", {{"theme", "dark"}}},
        {"POST", "/api/banks/create", {{"name", "满盘新库"}}},
    };
  }

  TempDir dir{"larkspan_data_disk_"};
  std::unique_ptr<SmallDisk> disk;
  std::unique_ptr<ServerProcess> server;
  std::string bank, qid;
};

TEST_F(DataFolderOnASmallDisk, FullItStartsServesReadsAndEveryWriteSaysSo) {
  disk->fill();
  start();
  EXPECT_EQ(call("GET", "/health").status, 200);
  auto settings = call("GET", "/api/settings");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(settings.json()["data"]["last_opened_db"], bank);
  auto banks = call("GET", "/api/banks");
  ASSERT_EQ(banks.status, 200) << banks.body;
  EXPECT_EQ(banks.json()["data"].size(), 1u);
  auto list = call("GET", "/api/questions");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json()["data"]["total"], 1);
  EXPECT_EQ(call("GET", "/api/questions/" + qid).status, 200);
  auto basket = call("GET", "/api/basket");
  ASSERT_EQ(basket.status, 200) << basket.body;
  EXPECT_EQ(basket.json()["data"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/metadata/knowledge-points").status, 200);

  for (const auto& [method, target, body] : writes()) {
    auto r = call(method, target, body);
    EXPECT_EQ(r.status, 507) << method << " " << target << ": " << r.body;
    if (r.status == 507) {
      EXPECT_EQ(r.json()["error"], "DISK_FULL");
      EXPECT_EQ(r.json()["message"], "磁盘空间不足");
    }
  }
  // Space again: the same server writes.
  disk->free_space();
  auto snap = call("POST", "/api/basket/snapshots", {{"name", "有空间了"}});
  EXPECT_EQ(snap.status, 200) << snap.body;
  auto again = call("GET", "/api/questions");
  EXPECT_EQ(again.json()["data"]["total"], 1) << "what the refused writes began was not kept";
}

// A Word import on a nearly full disk (the task queue beside the bank): the
// task ends with the reason and the count of questions the bank kept,
// whatever little room is left (the worker may find none for its progress,
// its result or the row), and never as a worker that ended unexpectedly.
TEST_F(DataFolderOnASmallDisk, AWorkerImportOnANearlyFullDiskSaysTheDiskIsFullAndHowManyItKept) {
  start();
  // Long stems fill the disk within the first run of questions; short ones
  // after some runs were committed.
  const std::string long_stems = numbered_flat_opc(3000, 3000), short_stems = numbered_flat_opc(3000, 200);
  const std::vector<std::pair<std::uintmax_t, const std::string*>> rounds = {
      {32, &long_stems},  {48, &long_stems},  {56, &long_stems},   {64, &long_stems},  {80, &long_stems},
      {96, &long_stems},  {400, &long_stems}, {900, &long_stems},  {1500, &long_stems}, {64, &short_stems},
      {300, &short_stems}, {600, &short_stems}, {900, &short_stems}, {1200, &short_stems}, {2000, &short_stems},
  };
  int round = 0;
  for (const auto& [kb, doc_ptr] : rounds) {
    const std::string& doc = *doc_ptr;
    ++round;
    SCOPED_TRACE(std::to_string(kb) + " KB left, " + (doc_ptr == &long_stems ? "long" : "short") + " stems");
    // Each round on a bank of its own, made while there is room.
    disk->free_space();
    const fs::path round_bank = home() / "data" / "banks" / ("满盘" + std::to_string(round) + ".lqbx");
    ASSERT_EQ(call("POST", "/api/banks", {{"path", round_bank.string()}}).status, 200);
    disk->fill();
    disk->leave(kb * 1024);
    auto r = call("POST", "/api/questions/import", {{"db_path", round_bank.string()}, {"word_open_xml", doc}});
    if (r.status == 507) {
      EXPECT_EQ(r.json()["message"], "磁盘空间不足") << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.json()["data"]["task_id"];
    Json task;
    ASSERT_TRUE(eventually([&] {
      auto s = call("GET", "/api/task/" + id + "/status");
      if (s.status != 200) return false;
      task = s.json()["data"];
      return task["status"] != "running" && task["status"] != "pending";
    }, std::chrono::seconds(180))) << task.dump();
    const std::string message = task["message"];
    EXPECT_NE(message.find("磁盘空间不足"), std::string::npos) << message;
    EXPECT_EQ(message.find("已意外结束"), std::string::npos) << message;
    EXPECT_EQ(message.find("异常退出"), std::string::npos) << message;
    // The count the task states is the bank's.
    disk->free_space();
    const int64_t stored = db::count_questions_by_criteria(round_bank);
    EXPECT_NE(message.find("（已导入 " + std::to_string(stored) + " 题）"), std::string::npos)
        << message << "\nthe bank holds " << stored;
    if (task.contains("result") && task["result"].contains("imported_count")) {
      EXPECT_EQ(task["result"]["imported_count"], stored) << task["result"].dump().substr(0, 400);
    }
    // Room for the next round.
    auto gone = call("DELETE", "/api/banks/" + str::percent_encode(round_bank.string()));
    EXPECT_EQ(gone.status, 200) << gone.body;
  }
}

TEST_F(DataFolderOnASmallDisk, ReadOnlyItStartsAndSaysTheFolderIsReadOnly) {
  if (::mount(nullptr, home().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "cannot remount read-only here: " << std::strerror(errno);
  start();
  EXPECT_EQ(call("GET", "/health").status, 200);
  auto writes_and_a_read = writes();
  writes_and_a_read.emplace_back("GET", "/api/settings", nullptr);
  for (const auto& [method, target, body] : writes_and_a_read) {
    auto r = call(method, target, body);
    EXPECT_EQ(r.status, 507) << method << " " << target << ": " << r.body;
    if (r.status == 507) {
      EXPECT_EQ(r.json()["error"], "DATA_DIR_READ_ONLY");
      EXPECT_EQ(r.json()["message"], "数据目录只读");
    }
  }
}

}  // namespace
}  // namespace larkspan::test
