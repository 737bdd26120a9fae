// A bank, a basket and the configuration database shared by a real server,
// the sqlite3 shell and real workers, the way a teacher's day goes.
//
// POSIX record locks belong to the process: if the server opened one of its
// databases outside SQLite, even only to read a few bytes, closing that
// descriptor would drop every lock its SQLite connections hold on the file.
// The next program to close the file would then take itself for the last
// one, checkpoint and delete the write-ahead log the server still writes
// into, and the server's next edits would be lost with it.
//
// So after every route that names a bank or a basket (and every file route
// pointed at one), another program opens and closes each file: the log must
// still be there, and writes must show both ways. At the end an edit is
// acknowledged, a worker task runs on the bank, a second edit is
// acknowledged, the server is killed with SIGKILL, and both edits are in the
// bank.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/common/strings.h"
#include "larkspan/platform/process.h"
#include "server_harness.h"
#include "support/held_database.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

// Drives a running server over HTTP while the sqlite3 shell opens the same bank, basket and
// configuration between requests. The single test lists its route calls as named rows of deferred
// lambdas that share ids and exported files, so the order of the rows matters. After a row has
// run, hold_invariant writes through the server, reads and writes through the shell, and looks at
// the logs and at what the server sees. The last part makes two edits around a worker task, kills
// the server and reads the bank through the shell.
std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }
// Bank paths travel both as one segment of a route and as a query value, so their special
// characters have to be encoded.
std::string seg(const std::string& path) { return str::percent_encode(path); }
// A reply that is no object, or a field that is missing or no string, gives an empty text instead
// of an exception. Callers can therefore chain it onto a failed request and test the result.
std::string text_of(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}
// Quotes are doubled inside an SQL literal: it's becomes 'it''s'.
std::string sql_text(const std::string& text) { return "'" + str::replace_all(text, "'", "''") + "'"; }

const fs::path kDocx = fs::path(LARKSPAN_TEST_FIXTURES) / "docx" / "pandoc_questions.docx";

// True when the process `pid` has the file open (its descriptors are looked
// at through /proc; the file itself is not opened).
bool holds_open(int64_t pid, const fs::path& file) {
  std::error_code ec;
  // With an error code given, a process that is gone yields an empty listing, and the answer is
  // false instead of an exception.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code e2;
    // equivalent follows the descriptor's link and compares the file's identity, not its name, so
    // a file opened through a hard or symbolic link is found too. Descriptors it cannot compare,
    // such as sockets, count as no match.
    if (fs::equivalent(fd.path(), file, e2)) return true;
  }
  return false;
}

// The other program: the sqlite3 shell opens `file`, runs `sql` and closes
// it again. Its output, one value a line.
std::string other_program(const fs::path& file, const std::string& sql) {
  ShellRun run = sqlite_shell(file, sql);
  // The function returns a value, so a fatal ASSERT cannot be used here. A failed shell run is
  // reported and its output is still handed to the caller's comparison.
  EXPECT_TRUE(run.ok) << file << ": " << sql << "\n" << run.err;
  return run.out;
}

// Gives a test its own data folder and running server, with helpers for both sides: call and ok
// speak to the server, other_program to the files. The paths of basket and configuration follow
// from the layout under home(), while the bank's path is asked of the server.
class StoreLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(home(),
                                              std::map<std::string, std::string>{{"LARKSPAN_SNAPSHOT_SETTLE_MS", "0"}});
    // A fatal failure in SetUp keeps the test body from running, so the body can rely on a live
    // server and existing files.
    ASSERT_NE(server_->port(), 0) << "server did not start";
    // Exports and links go here, beside the server's data folder and not in it.
    fs::create_directories(outside());
    // The server chooses its first bank itself. If the setting were missing, text_of would give an
    // empty path and the file check below would fail.
    bank_ = text_of(ok(call("GET", "/api/settings")), "last_opened_db");
    ASSERT_TRUE(fs::is_regular_file(bank_)) << bank_;
    ASSERT_TRUE(fs::is_regular_file(config()));
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  fs::path basket() const { return home() / "data" / "default.stl"; }
  fs::path config() const { return home() / "data" / "user_config.db"; }

  HttpReply call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    // A null body, the default, is sent as an empty one; anything else is serialised as JSON.
    return request(server_->port(), method, target, body.is_null() ? "" : dumps_utf8(body), {}, true, 120000);
  }
  // Unwraps the data of a successful reply. A status other than 200 is recorded as a failure and
  // gives a null value, from which text_of makes an empty text, so later steps fail by their own
  // checks instead of throwing. The message is compared only when one is given.
  static Json ok(const HttpReply& r, const std::string& message = "") {
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return Json();
    Json j = r.json();
    if (!message.empty()) {
      EXPECT_EQ(j["message"], message) << r.body;
    }
    return j["data"];
  }
  // Returns the id of the new question, or an empty text when the request failed.
  std::string create_question(const std::string& text) {
    return text_of(ok(call("POST", "/api/questions",
                           {{"db_path", bank_}, {"content_opc", para(text)}, {"question_type", "单选题"}}),
                      "题目已创建"),
                   "id");
  }
  // Returns the id of the basket item, which is not the question's id: the routes for score, sort
  // and remove take the item's.
  std::string add_to_basket(const std::string& qid) {
    Json d = ok(call("POST", "/api/basket/add",
                     {{"stl_path", basket().string()},
                      {"question_id", qid},
                      {"source_db", bank_},
                      {"question_type", "单选题"},
                      {"content_opc", para("篮中 " + qid)},
                      {"score", 2}}));
    return text_of(d, "id");
  }
  // Polls a queued task until it reports done or error and returns that last status, leaving the
  // verdict to the caller. It gives up after 1200 rounds of 50 ms, at least a minute. A reply
  // without a task id gives null, whose status reads as empty and so fails a caller's check for
  // "done".
  Json wait_task(const HttpReply& queued) {
    Json d = ok(queued);
    if (!d.is_object() || !d.contains("task_id")) return Json();
    const std::string id = d["task_id"].get<std::string>();
    Json last;
    for (int i = 0; i < 1200; ++i) {
      last = ok(call("GET", "/api/task/" + id + "/status"));
      const std::string s = text_of(last, "status");
      if (s == "done" || s == "error") return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "task " << id << " did not end: " << last.dump();
    return last;
  }

  // The invariant, after the route called `what`: the server writes to each
  // file, the other program reads that and writes in turn, and then the
  // log of each file is still there and the server reads what it wrote.
  void hold_invariant(const std::string& what, int round) {
    SCOPED_TRACE(what);
    // The round number goes into the ids, hashes and values written here. Round 7 inserts other-7
    // and expects 7 back from the settings, so rows do not collide with earlier rounds and a value
    // left over from round 6 cannot pass.
    const std::string n = std::to_string(round);
    const std::string server_q = create_question("服务器所写 " + n);
    // A fatal failure leaves only this function; the loop over the rows has to ask for it and
    // stop.
    ASSERT_FALSE(server_q.empty());
    ASSERT_FALSE(add_to_basket(server_q).empty());
    ok(call("PUT", "/api/settings", {{"probe_server", n}}), "设置已更新");

    const std::string other_q = "other-" + n, other_item = "other-item-" + n;
    // One shell session does both directions. The SELECT shows that the server's newest write is
    // visible outside, the INSERT leaves a row for the server to find, and the session's close is
    // the moment at which the log would vanish if the server's locks were gone. INSERT prints
    // nothing, so the output is the single selected line.
    EXPECT_EQ(other_program(bank_, "SELECT content_html FROM questions WHERE id = " + sql_text(server_q) +
                                       "; INSERT INTO questions (id, hash, content_html, content_opc, created_at, "
                                       "updated_at) VALUES (" +
                                       sql_text(other_q) + ", " + sql_text("hash-" + other_q) + ", '别处所写 " + n +
                                       "', " + sql_text(para("别处所写 " + n)) +
                                       ", '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"),
              "服务器所写 " + n + "\n");
    // The question was created in this round and put in the basket once, so the count must be
    // exactly 1. The new item names a question that the shell has just added to the bank.
    EXPECT_EQ(other_program(basket(), "SELECT count(*) FROM basket_items WHERE question_id = " + sql_text(server_q) +
                                          "; INSERT INTO basket_items (id, question_id, source_db, question_type, "
                                          "sort_order, score, content_opc) VALUES (" +
                                          sql_text(other_item) + ", " + sql_text(other_q) + ", " + sql_text(bank_) +
                                          ", '单选题', " + std::to_string(1000 + round) + ", 1, " +
                                          sql_text(para("别处 " + n)) + ");"),
              "1\n");
    // From the second round on the probe_other row exists already, so it is replaced, not inserted
    // anew.
    EXPECT_EQ(other_program(config(),
                            "SELECT value FROM settings WHERE key = 'probe_server'; INSERT OR REPLACE INTO "
                            "settings (key, value) VALUES ('probe_other', " +
                                sql_text(n) + ");"),
              n + "\n");

    // All three stay open in the server between requests (its cache of
    // connections), so their logs must outlive the other program's close.
    for (const fs::path& file : {fs::path(bank_), basket(), config()}) {
      // A file the server had closed could lose its log quite properly. This check rules that out,
      // so a missing log in the next one does point to lost locks.
      EXPECT_TRUE(holds_open(server_->process().pid(), file)) << file << " is no longer open in the server";
      EXPECT_TRUE(fs::exists(file.string() + "-wal"))
          << file << ": the server's write-ahead log was deleted by the other program's close";
    }
    // Now the way back: the server must see what the shell committed, through the connections it
    // kept open.
    Json q = ok(call("GET", "/api/questions/" + other_q + "?db_path=" + seg(bank_)));
    EXPECT_EQ(text_of(q, "content_html"), "别处所写 " + n);
    std::set<std::string> items;
    // The basket holds items from other rounds and rows as well, so the ids are gathered in a set
    // and only this round's is looked up.
    for (const auto& it : ok(call("GET", "/api/basket"))) items.insert(text_of(it, "id"));
    EXPECT_TRUE(items.count(other_item)) << "the server does not see the basket item the other program added";
    EXPECT_EQ(text_of(ok(call("GET", "/api/settings")), "probe_other"), n);
  }

  // Members are destroyed in reverse order, so the server goes before the folder it works in.
  // Declaring them the other way round would remove the folder first.
  TempDir dir_{"larkspan_store_locks_"};
  std::unique_ptr<ServerProcess> server_;
  std::string bank_;
};

TEST_F(StoreLocks, EveryRouteKeepsTheServersLocksAndAnAcknowledgedEditSurvivesAKill) {
  // What the routes work on.
  const std::string kp =
      text_of(ok(call("POST", "/api/metadata/knowledge-points", {{"db_path", bank_}, {"name", "力学"}})), "id");
  // These ids start empty and are filled in by rows as they run. The lambdas capture them by
  // reference, so a later row sees the value an earlier one stored.
  std::string kp2;
  std::vector<std::string> qs;
  // The four have separate uses: 0 and 1 carry the final edits, 2 goes into the basket, and 3 is
  // the one given to batch delete.
  for (int i = 0; i < 4; ++i) qs.push_back(create_question("第 " + std::to_string(i) + " 题"));
  std::string item;
  std::string snapshot;
  const std::string stl = basket().string();
  const fs::path exported_bank = outside() / "导出.lqbx", exported_basket = outside() / "导出.stl";
  const fs::path papers = outside() / "papers";
  // Asks for one question from the bank; the automatic selections, including the one before the
  // kill, share it.
  const Json rules = Json::array({Json{{"db_path", bank_}, {"count", 1}}});
  // Other names of the live files, as a user may hand them to a file route:
  // a second link, or a symbolic one with the ending the route asks for.
  auto other_name = [&](const fs::path& to, const std::string& name, bool hard) {
    const fs::path link = outside() / name;
    std::error_code ec;
    // A link left from an earlier call would make the creation fail. remove takes away the link
    // itself, not the database behind it.
    fs::remove(link, ec);
    // The two kinds test different things: a symbolic link can be resolved to the real path, while
    // a hard link is an equal name for the same file and can be recognised only by the file's
    // identity.
    hard ? fs::create_hard_link(to, link) : fs::create_symlink(to, link);
    return link.string();
  };
  auto hard_link = [&](const fs::path& to, const std::string& name) { return other_name(to, name, true); };
  auto sym_link = [&](const fs::path& to, const std::string& name) { return other_name(to, name, false); };

  struct Row {
    std::string what;
    // Deferred so that ids and links are produced when the row's turn comes, not while the table
    // is being built.
    std::function<HttpReply()> run;
  };
  const std::string b = "?db_path=" + seg(bank_);
  // Rows run from top to bottom and some live off earlier ones: a point is created before it is
  // moved and deleted, an item added before it is scored, a snapshot taken before it is restored,
  // and an export written before it is imported.
  const std::vector<Row> rows = {
      // Bank reads.
      {"list", [&] { return call("GET", "/api/questions" + b); }},
      {"search", [&] { return call("GET", "/api/questions/search" + b + "&keyword=" + seg("题")); }},
      {"count", [&] { return call("GET", "/api/questions/count" + b); }},
      {"types", [&] { return call("GET", "/api/questions/types" + b); }},
      {"difficulties", [&] { return call("GET", "/api/questions/difficulties" + b); }},
      {"detail", [&] { return call("GET", "/api/questions/" + qs[0] + b); }},
      {"media", [&] { return call("GET", "/api/questions/" + qs[0] + "/media/rId9" + b); }},
      {"question usage", [&] { return call("GET", "/api/questions/" + qs[0] + "/usage"); }},
      {"usage", [&] { return call("GET", "/api/questions/usage" + b); }},
      {"usage stats", [&] { return call("GET", "/api/questions/usage/stats" + b); }},
      {"chapters", [&] { return call("GET", "/api/knowledge/chapters" + b); }},
      {"points", [&] { return call("GET", "/api/knowledge/points" + b + "&recursive=true"); }},
      {"kp tree", [&] { return call("GET", "/api/metadata/knowledge-points" + b); }},
      {"kp export", [&] { return call("GET", "/api/knowledge-points/export" + b); }},
      {"change log", [&] { return call("GET", "/api/metadata/change-log" + b); }},
      {"export info", [&] { return call("GET", "/api/banks/" + seg(bank_) + "/export-info"); }},
      {"bank stats", [&] { return call("GET", "/api/banks/" + seg(bank_) + "/stats"); }},
      {"bank list", [&] { return call("GET", "/api/banks"); }},
      {"db list", [&] { return call("GET", "/api/dbs"); }},
      // Bank writes.
      {"create",
       [&] {
         return call("POST", "/api/questions", {{"db_path", bank_}, {"content_opc", para("新题")}});
       }},
      {"edit",
       [&] {
         return call("PUT", "/api/questions/" + qs[1] + "/edit", {{"db_path", bank_}, {"difficulty", "中"}});
       }},
      {"batch edit",
       [&] {
         return call(
             "POST", "/api/questions/batch-edit",
             {{"db_path", bank_}, {"question_ids", Json::array({qs[1], qs[2]})}, {"updates", {{"difficulty", "难"}}}});
       }},
      {"import",
       [&] {
         return call("POST", "/api/questions/import",
                     {{"db_path", bank_}, {"questions", Json::array({Json{{"content_opc", para("导入题")}}})}});
       }},
      {"batch import",
       [&] {
         return call(
             "POST", "/api/questions/batch-import",
             {{"db_path", bank_},
              {"questions", Json::array({Json{{"stem_opc", para("批量导入题")}, {"question_type", "单选题"}}})}});
       }},
      {"batch delete",
       [&] {
         // Question 3 is used by no other row, so its loss disturbs nothing later.
         return call("POST", "/api/questions/batch-delete",
                     {{"db_path", bank_}, {"question_ids", Json::array({qs[3]})}});
       }},
      {"delete", [&] { return call("DELETE", "/api/questions/" + create_question("将删之题")); }},
      {"usage export",
       [&] {
         return call("POST", "/api/questions/usage/export",
                     {{"db_path", bank_}, {"target_path", (outside() / "usage.csv").string()}});
       }},
      {"usage cleanup",
       [&] {
         // The date lies before anything this run writes, so the route works on the bank without
         // taking away rows needed later.
         return call("POST", "/api/questions/usage/cleanup", {{"db_path", bank_}, {"before_date", "2000-01-01"}});
       }},
      {"kp create",
       [&] {
         // The reply is used twice: its id is kept for the rows that follow, and the reply itself
         // goes back to the loop for the status check.
         HttpReply r = call("POST", "/api/metadata/knowledge-points", {{"db_path", bank_}, {"name", "运动学"}});
         kp2 = text_of(ok(r), "id");
         return r;
       }},
      {"kp update",
       [&] {
         return call("PUT", "/api/metadata/knowledge-points/" + kp2, {{"db_path", bank_}, {"name", "运动"}});
       }},
      {"kp move",
       [&] {
         // Places the new point under the first one, which is what makes it a valid child in the
         // reorder row that follows.
         return call("PUT", "/api/knowledge-points/move", {{"db_path", bank_}, {"kp_id", kp2}, {"new_parent_id", kp}});
       }},
      {"kp reorder",
       [&] {
         return call("PUT", "/api/knowledge-points/reorder",
                     {{"db_path", bank_}, {"parent_id", kp}, {"ordered_ids", Json::array({kp2})}});
       }},
      {"kp import",
       [&] {
         return call("POST", "/api/knowledge-points/import",
                     {{"db_path", bank_}, {"points", Json::array({Json{{"id", "k-imp"}, {"name", "光学"}}})}});
       }},
      {"kp delete",
       [&] {
         return call("DELETE", "/api/metadata/knowledge-points/" + kp2, {{"db_path", bank_}});
       }},
      {"change log cleanup",
       [&] {
         return call("POST", "/api/metadata/change-log/cleanup", {{"db_path", bank_}, {"before_date", "2000-01-01"}});
       }},
      {"register",
       [&] {
         return call("POST", "/api/banks", {{"path", bank_}});
       }},
      {"db register",
       [&] {
         return call("POST", "/api/dbs", {{"path", bank_}});
       }},
      {"bank update",
       [&] {
         return call("PUT", "/api/banks/" + seg(bank_), {{"name", "默认"}});
       }},
      {"bank reorder",
       [&] {
         return call("PUT", "/api/banks/reorder", {{"ordered_paths", Json::array({bank_})}});
       }},
      {"bank export",
       [&] {
         // Leaves the file that the import copy row reads.
         return call("POST", "/api/banks/" + seg(bank_) + "/export", {{"target_path", exported_bank.string()}});
       }},
      {"bank import in place",
       [&] {
         return call("POST", "/api/banks/import", {{"path", bank_}, {"copy_to_banks", false}});
       }},
      {"bank import copy",
       [&] {
         return call("POST", "/api/banks/import", {{"path", exported_bank.string()}, {"name", "副本"}});
       }},
      {"bank create and delete",
       [&] {
         // A bank made for this row alone is deleted, since the shared one is still needed.
         Json d = ok(call("POST", "/api/banks/create", {{"name", "备用"}}));
         return call("DELETE", "/api/banks/" + seg(text_of(d, "path")));
       }},
      {"settings",
       [&] {
         return call("PUT", "/api/settings", {{"last_opened_db", bank_}});
       }},
      // Real workers on the bank and the basket.
      {"parse docx",
       [&] {
         return call("POST", "/api/questions/parse-docx", {{"path", kDocx.string()}, {"db_path", bank_}});
       }},
      {"template",
       [&] {
         HttpReply r = call("POST", "/api/questions/template", {{"db_path", bank_}});
         // The task is waited for inside the row, so the worker has finished with its files before
         // the invariant is checked.
         EXPECT_EQ(text_of(wait_task(r), "status"), "done");
         return r;
       }},
      {"auto select",
       [&] {
         HttpReply r = call("POST", "/api/exam/auto-select", {{"rules", rules}, {"stl_path", stl}});
         EXPECT_EQ(text_of(wait_task(r), "status"), "done");
         return r;
       }},
      {"compose",
       [&] {
         HttpReply r =
             call("POST", "/api/exam/compose", {{"title", "期中"}, {"stl_path", stl}, {"output_dir", papers.string()}});
         EXPECT_EQ(text_of(wait_task(r), "status"), "done");
         return r;
       }},
      {"auto exam",
       [&] {
         HttpReply r = call("POST", "/api/exam/auto",
                            {{"title", "期末"}, {"rules", rules}, {"stl_path", stl}, {"output_dir", papers.string()}});
         EXPECT_EQ(text_of(wait_task(r), "status"), "done");
         return r;
       }},
      {"exam history", [&] { return call("GET", "/api/exam/history"); }},
      // The basket.
      {"basket list", [&] { return call("GET", "/api/basket"); }},
      {"basket add",
       [&] {
         HttpReply r =
             call("POST", "/api/basket/add",
                  {{"stl_path", stl}, {"question_id", qs[2]}, {"source_db", bank_}, {"content_opc", para("篮")}});
         // The score, sort and remove rows address this item.
         item = text_of(ok(r), "id");
         return r;
       }},
      {"basket score",
       [&] {
         return call("PUT", "/api/basket/score", {{"stl_path", stl}, {"item_id", item}, {"score", 5}});
       }},
      {"basket sort",
       [&] {
         return call("PUT", "/api/basket/sort",
                     {{"stl_path", stl}, {"orders", Json::array({Json{{"item_id", item}, {"sort_order", 1}}})}});
       }},
      {"basket remove",
       [&] {
         return call("POST", "/api/basket/remove", {{"stl_path", stl}, {"item_id", item}});
       }},
      {"basket settings", [&] { return call("GET", "/api/basket/settings"); }},
      {"basket settings save",
       [&] {
         return call("PUT", "/api/basket/settings", {{"title", "单元测验"}});
       }},
      {"snapshot create",
       [&] {
         HttpReply r = call("POST", "/api/basket/snapshots", {{"name", "课前"}});
         Json d = ok(r);
         // Kept for the detail, export, restore and delete rows.
         snapshot = text_of(d, "id");
         return r;
       }},
      {"snapshot list", [&] { return call("GET", "/api/basket/snapshots"); }},
      {"snapshot detail", [&] { return call("GET", "/api/basket/snapshots/" + snapshot); }},
      {"snapshot export",
       [&] {
         return call("POST", "/api/basket/snapshots/" + snapshot + "/export",
                     {{"target_path", (outside() / "快照.stl").string()}});
       }},
      {"snapshot restore", [&] { return call("POST", "/api/basket/snapshots/" + snapshot + "/restore"); }},
      {"snapshot delete", [&] { return call("DELETE", "/api/basket/snapshots/" + snapshot); }},
      {"basket export",
       [&] {
         // The preview and import rows read this file back.
         return call("POST", "/api/basket/export", {{"target_path", exported_basket.string()}});
       }},
      {"basket import preview",
       [&] {
         return call("POST", "/api/basket/import-preview", {{"file_path", exported_basket.string()}});
       }},
      {"basket import",
       [&] {
         return call("POST", "/api/basket/import", {{"file_path", exported_basket.string()}, {"mode", "merge"}});
       }},
      {"basket clear", [&] { return call("DELETE", "/api/basket/clear"); }},
      // File routes handed the live files under other names.
      {"read-txt of the bank",
       [&] {
         // The link is made inside the lambda, right before the request, and gives the live bank
         // the .txt ending.
         return call("POST", "/api/config/read-txt", {{"path", hard_link(bank_, "题库.txt")}});
       }},
      {"read-txt of the basket",
       [&] {
         return call("POST", "/api/config/read-txt", {{"path", hard_link(basket(), "篮.txt")}});
       }},
      {"read-txt of the configuration",
       [&] {
         return call("POST", "/api/config/read-txt", {{"path", hard_link(config(), "设置.txt")}});
       }},
      {"save-txt over the bank",
       [&] {
         // Here the route is asked to write, not read. If it did put x in place of the bank, the
         // shell's SELECT in the invariant would fail.
         return call("POST", "/api/config/save-txt", {{"path", hard_link(bank_, "覆盖.txt")}, {"content", "x"}});
       }},
      {"usage export over the basket",
       [&] {
         // A write aimed at the live basket under a .csv name, while the bank it reports on is
         // named as usual.
         return call("POST", "/api/questions/usage/export",
                     {{"db_path", bank_}, {"target_path", hard_link(basket(), "用量.csv")}});
       }},
      {"plugin install from the bank",
       [&] {
         return call("POST", "/api/plugins/install", {{"path", sym_link(bank_, "插件.zip")}});
       }},
      {"parse docx of the bank",
       [&] {
         return call("POST", "/api/questions/parse-docx", {{"path", sym_link(bank_, "文档.docx")}});
       }},
      {"paper template of the basket",
       [&] {
         // The basket appears twice: properly as stl_path, and again through a link as the paper
         // template. Only the immediate reply is judged, without waiting for a task.
         return call("POST", "/api/exam/compose",
                     {{"title", "模板"},
                      {"stl_path", stl},
                      {"output_dir", papers.string()},
                      {"template_path", sym_link(basket(), "模板.docx")}});
       }},
      {"pdf of the configuration",
       [&] {
         return call("POST", "/api/pdf/rasterize",
                     {{"pdf_path", sym_link(config(), "文档.pdf")}, {"output_path", (outside() / "out.pdf").string()}});
       }},
  };

  // The server holds every file open from here on.
  ok(call("GET", "/api/questions" + b));
  ok(call("GET", "/api/basket"));
  int round = 0;
  for (const Row& row : rows) {
    HttpReply r = row.run();
    // A refusal in the 400 range is acceptable, above all for the rows with odd file names. What
    // counts is that the server answered, did not fail internally, and still passes the invariant.
    EXPECT_TRUE(r.status > 0 && r.status < 500) << row.what << ": " << r.status << " " << r.body;
    hold_invariant(row.what, ++round);
    // An ASSERT inside hold_invariant returns from that function alone. Without this line the
    // remaining rows would run on a state already known to be broken.
    if (HasFatalFailure()) return;
  }

  // An edit acknowledged, a worker on the bank, another edit acknowledged,
  // then the server dies without a chance to write anything more.
  ok(call("PUT", "/api/questions/" + qs[0] + "/edit", {{"db_path", bank_}, {"difficulty", "第一次修改"}}),
     "题目已更新");
  // The worker comes between the two edits on purpose: it is another process using the bank, and
  // if its close took the log away, the second edit would go into a deleted file and be missing
  // after the kill.
  Json selected = wait_task(call("POST", "/api/exam/auto-select", {{"rules", rules}, {"stl_path", stl}}));
  EXPECT_EQ(text_of(selected, "status"), "done") << selected.dump();
  ok(call("PUT", "/api/questions/" + qs[1] + "/edit", {{"db_path", bank_}, {"difficulty", "第二次修改"}}),
     "题目已更新");
  // The kill comes before stop(), so no orderly shutdown can copy the log into the bank and hide a
  // loss.
  ASSERT_TRUE(server_->process().kill());
  server_->stop();
  // The shell now has to recover the edits from what the dead server left on disk. Ids have no
  // useful order, so the rows are sorted by the edited value, and 一 sorts before 二. Neither value
  // is used by an earlier row, so old data cannot match.
  EXPECT_EQ(other_program(bank_, "SELECT difficulty FROM questions WHERE id IN (" + sql_text(qs[0]) + ", " +
                                     sql_text(qs[1]) + ") ORDER BY difficulty;"),
            "第一次修改\n第二次修改\n");
  EXPECT_EQ(other_program(bank_, "PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
}  // namespace larkspan::test
