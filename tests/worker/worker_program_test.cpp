// The real larkspan-worker run on real task rows in a temporary data folder.
#include <gtest/gtest.h>

#include "larkspan/db/conn_cache.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/task_files.h"
#include "larkspan/db/tasks.h"
#include "larkspan/platform/process.h"
#include "support/temp_dir.h"

namespace larkspan::worker {
namespace {
namespace fs = std::filesystem;

// The handlers are chosen for the paths they reach. echo_task returns no status, so one has to be
// supplied. The slow ones spin for 1.5 s of processor time, past the 1 s limit set in the test.
// error(..., 0) adds no script position, so the message is exactly "gave up". generate_exam takes
// a name that a built-in handler also has.
const char* kPlugin = R"lua(
local function busy(seconds) local t = os.clock() while os.clock() - t < seconds do end end
return {register = function(registry)
  registry:register_task("echo_task", function(task) return {message = "echo " .. task.id} end)
  registry:register_task("slow_ok", function(task) busy(1.5) return {status = "done", message = "late"} end)
  registry:register_task("slow_fail", function(task) busy(1.5) error("gave up", 0) end)
  registry:register_task("answers_error", function(task) return {status = "error", message = "nope"} end)
  registry:register_task("generate_exam", function(task) return {status = "done", message = "plugin exam"} end)
end})lua";

// Gives each test its own data folder with the plug-in above, a way to add and read task rows, and
// a way to run the worker as a separate process. The test and the worker share nothing but that
// folder, so results are checked through the exit code, the output and the stored row.
class WorkerProgram : public ::testing::Test {
 protected:
  // The plug-in has to be on disk before a worker starts, because the worker loads it from the
  // data folder it is given.
  void SetUp() override {
    test::write_file(data / "plugins" / "echo_plugin" / "manifest.json", R"({"name": "echo_plugin", "version": "1.0.0"})");
    test::write_file(data / "plugins" / "echo_plugin" / "__init__.lua", kPlugin);
  }
  fs::path config() const { return data / "data" / "user_config.db"; }
  std::string add(const std::string& type, const Json& params = nullptr) {
    return db::add_task(type, params, config())["id"].get<std::string>();
  }
  // The row is dereferenced without a check, so the id must be one that add() returned.
  Json row(const std::string& id) { return *db::get_task(id, config()); }
  // Runs the worker to its end and returns its exit status with both output streams.
  platform::ProcessOutput run(std::vector<std::string> args) {
    platform::ProcessOptions opt;
    opt.argv = {std::string(LARKSPAN_BIN_DIR) + "/larkspan-worker"};
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    opt.env_add["LARKSPAN_DATA_DIR"] = (tmp.path() / "elsewhere").string();  // --data-dir must win
    auto proc = platform::Process::spawn(opt);
    auto out = proc->communicate(120);
    // A worker that hangs is killed and waited for, so it does not stay behind. The function must
    // return a value, which rules out ASSERT; it records the failure and returns exit code -1,
    // which matches none of the codes the tests expect.
    if (!out) {
      ADD_FAILURE() << "larkspan-worker did not end within 120 s";
      proc->kill();
      proc->wait();
      return {platform::ExitStatus{-1, 0}, "", ""};
    }
    return *out;
  }
  platform::ProcessOutput run_task(const std::string& id) { return run({"--task-id", id, "--data-dir", data.string()}); }

  // Declared before data because data is built from its path.
  test::TempDir tmp{"lp_worker_"};
  fs::path data = tmp.path() / "data_root";
};

TEST_F(WorkerProgram, PluginTaskIsRunStoredAndAnnounced) {
  std::string id = add("echo_task");
  auto out = run_task(id);
  EXPECT_EQ(out.status.code, 0) << out.err;
  // Progress lines go to standard output and log lines to standard error. Both shorten a task id
  // to its first 8 characters, hence the substr in these tests.
  EXPECT_NE(out.out.find("[worker] Executing task " + id.substr(0, 8) + "... (type=echo_task)"), std::string::npos);
  EXPECT_NE(out.out.find("[worker] Task " + id.substr(0, 8) + " finished: done"), std::string::npos);
  Json r = row(id);
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["message"], "echo " + id);
  // The result column holds JSON as text, so it is parsed again here.
  EXPECT_EQ(loads(r["result"].get<std::string>())["status"], "done");  // filled in by the dispatcher
  EXPECT_NE(out.err.find("插件加载成功: echo_plugin v1.0.0"), std::string::npos) << "plug-ins come from --data-dir";

  // A task runs once: a second worker on the same id leaves the row alone.
  auto again = run_task(id);
  EXPECT_EQ(again.status.code, 1);
  // An unchanged updated_at shows that the second worker wrote nothing, where an equal status
  // alone could also come from a second run.
  EXPECT_EQ(row(id)["updated_at"], r["updated_at"]);
}

TEST_F(WorkerProgram, AdvisoryTimeoutOnlyLabelsLateFailures) {
  // The limit is 1 s and the handler takes at least 1.5 s. The task is not cut short: it finishes
  // as done with exit code 0, and the overrun shows in the log alone.
  std::string ok = add("slow_ok", Json{{"_timeout", 1}});
  auto out = run_task(ok);
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(row(ok)["status"], "done");
  EXPECT_NE(out.err.find("ERROR: Task " + ok.substr(0, 8) + " (slow_ok) timed out after 1s"), std::string::npos) << out.err;

  // With the same limit a late failure is stored as a timeout, and the handler's own "gave up"
  // does not appear in the message.
  std::string bad = add("slow_fail", Json{{"_timeout", 1}});
  EXPECT_EQ(run_task(bad).status.code, 1);
  EXPECT_EQ(row(bad)["message"], "任务执行超时 (1s): slow_fail");

  // The same handler without _timeout keeps its own error text, so it is the limit and not the
  // running time that changes the message.
  std::string soon = add("slow_fail");
  run_task(soon);
  EXPECT_EQ(row(soon)["message"], "任务执行失败 [slow_fail]: gave up");
}

TEST_F(WorkerProgram, UnknownTypesErrorsAndTheirExitCodes) {
  // This type has no handler, which is found out when the task runs and not when it is added.
  std::string unknown = add("export_questions");
  EXPECT_EQ(run_task(unknown).status.code, 1);
  Json result = loads(row(unknown)["result"].get<std::string>());
  EXPECT_EQ(result["message"], "未知的任务类型: export_questions");
  std::vector<std::string> types = result["supported_types"];
  // The list of supported types is sorted and holds plug-in and built-in types together.
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  EXPECT_NE(std::find(types.begin(), types.end(), "echo_task"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "rasterize_pdf"), types.end());

  std::string answers = add("answers_error");
  EXPECT_EQ(run_task(answers).status.code, 1);
  EXPECT_EQ(row(answers)["status"], "error");

  std::string replaced = add("generate_exam");  // a plug-in's handler wins over the built-in one
  EXPECT_EQ(run_task(replaced).status.code, 0);
  EXPECT_EQ(row(replaced)["message"], "plugin exam");

  // The row is added in the normal way and its params are then overwritten by SQL with a JSON
  // list, which parses but is not the object a task needs.
  std::string list_params = add("echo_task");
  {
    auto conn = db::Connection::open_raw(config());
    conn.execute("UPDATE tasks SET params = '[1]' WHERE id = ?", {list_params});
    // Without the commit the worker, a separate process, would still see the old params. The block
    // also ends the connection's life before the worker starts.
    conn.commit();
  }
  auto out = run_task(list_params);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(row(list_params)["status"], "error");
  EXPECT_NE(out.err.find("[worker] Task " + list_params.substr(0, 8) + " failed: "), std::string::npos);

  // An unknown id has no row to mark, so the exit code and the line on standard error are the only
  // signs of the failure.
  auto missing = run({"--task-id", "no-such-task", "--data-dir", data.string()});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_NE(missing.err.find("[worker] Task not found: no-such-task"), std::string::npos);
}

TEST_F(WorkerProgram, CommandLineModes) {
  // Without arguments the usage goes to standard output and the exit code is 1, whereas the wrong
  // arguments below give 2.
  auto none = run({});
  EXPECT_EQ(none.status.code, 1);
  EXPECT_NE(none.out.find("示例:\n  larkspan-worker --task-id abc-123-def"), std::string::npos);
  // The two modes exclude each other; the next case has an interval that is not a number.
  EXPECT_EQ(run({"--task-id", "a", "--poll"}).status.code, 2);
  EXPECT_EQ(run({"--interval", "soon"}).status.code, 2);
  EXPECT_EQ(run({"--help"}).status.code, 0);
  // A PDF task's render child: its usage, and a failure as its one frame.
  EXPECT_EQ(run({"--render-pdf-pages", "a.pdf", "72"}).status.code, 2);
  // Page numbers start at 1, so a range of 0 to 0 is refused as wrong usage.
  EXPECT_EQ(run({"--render-pdf-pages", "a.pdf", "72", "0", "0"}).status.code, 2);
  // The range is valid but the file is missing. The child still ends with 0, because the failure
  // travels in its output.
  auto child = run({"--render-pdf-pages", (tmp.path() / "missing.pdf").string(), "72", "2", "3"});
  EXPECT_EQ(child.status.code, 0) << child.err;
  // The header names page 2, the first one asked for, and ends with the length of the message in
  // bytes, not characters: four Chinese characters of 3 bytes each and " PDF" make 16, so the
  // header is "F 2 0 16".
  EXPECT_EQ(child.out, "F 2 0 " + std::to_string(std::string("无法打开 PDF").size()) + "\n无法打开 PDF");

  std::string id = add("echo_task");
  // The type on the command line serves as a label in the log. No handler is registered as
  // shown_type, yet the task succeeds, because the row's own type, echo_task, picks the handler.
  auto out = run({"--plugin-task", id, "shown_type", "--data-dir", data.string()});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_NE(out.err.find("执行插件任务: shown_type (task_id=" + id.substr(0, 8) + ")"), std::string::npos);
  EXPECT_NE(out.err.find("插件任务完成: shown_type (task_id=" + id.substr(0, 8) + ", status=done)"), std::string::npos);
  EXPECT_EQ(run({"--plugin-task", "missing-id", "x", "--data-dir", data.string()}).status.code, 1);
}

TEST_F(WorkerProgram, EndsWithoutTearDownAndLoadsThePdfRendererOnlyForPdfTasks) {
  // The program starts without the PDF libraries...
  platform::ProcessOptions opt;
  opt.argv = {std::string(LARKSPAN_BIN_DIR) + "/larkspan-worker", "--help"};
  // Makes the dynamic loader of glibc write the libraries it looks for to standard error, which is
  // where the checks below search.
  opt.env_add["LD_DEBUG"] = "libs";
  auto help = platform::Process::spawn(opt)->communicate(60);
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->status.code, 0);
  // A library that is known to be needed must show up first; with no trace at all, the checks for
  // absent names would pass without proving anything.
  EXPECT_NE(help->err.find("libsqlite3"), std::string::npos) << "the loader's trace is read";
  for (const char* lib : {"libpoppler", "libturbojpeg", "libhpdf"})
    EXPECT_EQ(help->err.find(lib), std::string::npos) << lib << " is loaded at start";

  // ...and a PDF task loads them from the module beside it.
  std::string pdf = add("rasterize_pdf", Json{{"pdf_path", std::string(LARKSPAN_TEST_FIXTURES) + "/pdf/three_sizes.pdf"},
                                              {"output_path", (tmp.path() / "flat.pdf").string()},
                                              {"dpi", 36}});
  auto out = run_task(pdf);
  EXPECT_TRUE(out.status.success()) << out.status.describe() << "\n" << out.out << out.err;
  EXPECT_EQ(row(pdf)["status"], "done") << row(pdf).dump();
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "flat.pdf"));

  // A large result is committed before the process ends without closing its
  // store: a fresh connection, with no other one open, reads it whole; the
  // preview's data is in the result file the row names, whole too.
  std::string preview = add("parse_docx_preview",
                            Json{{"docx_path", std::string(LARKSPAN_TEST_FIXTURES) + "/docx/pandoc_questions.docx"}});
  out = run_task(preview);
  EXPECT_TRUE(out.status.success()) << out.status.describe() << "\n" << out.err;
  EXPECT_NE(out.out.find("[worker] Task " + preview.substr(0, 8) + " finished: done"), std::string::npos) << out.out;
  EXPECT_NE(out.err.find("INFO: 拆分完成"), std::string::npos) << "logs are flushed: " << out.err;
  // Closes the connections this process has cached from add() and row(), so that the one opened
  // next is the only one on the database.
  db::detail::close_cached_conns();
  auto conn = db::Connection::open_raw(config());
  auto stored = conn.query_one("SELECT status, result FROM tasks WHERE id = ?", {preview});
  ASSERT_TRUE(stored.has_value());
  Json result = loads(stored->to_json()["result"].get<std::string>());
  EXPECT_EQ(result["status"], "done");
  // The row carries the path of the data in place of the data itself.
  EXPECT_FALSE(result.contains("data"));
  ASSERT_TRUE(result["data_file"].is_string()) << result.dump();
  const fs::path data_file = result["data_file"].get<std::string>();
  EXPECT_TRUE(db::is_task_output_file(data_file));
  // Taking the output returns the content and removes the file, so it can be read just once; the
  // next line checks the removal.
  EXPECT_FALSE(loads(db::take_task_output(data_file))["questions"].empty());
  EXPECT_FALSE(fs::exists(data_file));
}

TEST_F(WorkerProgram, PollingRunsPendingTasksOldestFirst) {
  // Added in this order, a is the older task and must be claimed first. b ends in an error, which
  // must not end the polling.
  std::string a = add("echo_task"), b = add("answers_error");
  platform::ProcessOptions opt;
  opt.argv = {std::string(LARKSPAN_BIN_DIR) + "/larkspan-worker", "--poll", "--interval", "0.2", "--data-dir",
              data.string()};
  auto proc = platform::Process::spawn(opt);
  std::vector<std::string> lines;
  // The callback runs on the reader's thread and fills lines, which is therefore not touched here
  // until the reader has been joined.
  auto reader = proc->forward_lines(platform::Stream::Stdout, [&](std::string_view l) { lines.emplace_back(l); });
  // Waits at least 10 s (100 rounds of 100 ms) before giving up. For a it is enough to have left
  // "pending": b is claimed after a has finished, so once b is over a is too.
  for (int i = 0; i < 100 && (row(a)["status"] == "pending" || row(b)["status"] == "pending" ||
                              row(b)["status"] == "running");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Polling has no end of its own, so the worker is killed. That closes its output, which lets the
  // reader finish and the join return.
  proc->kill();
  proc->wait();
  reader.join();
  EXPECT_EQ(row(a)["status"], "done");
  EXPECT_EQ(row(b)["status"], "error");
  // One line for the start, then a claim and an end for each of the two tasks, make five.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[worker] Polling mode started (interval=0.2s). Ctrl+C to stop.");
  EXPECT_EQ(lines[1], "[worker] Claimed task " + a.substr(0, 8) + " (echo_task)");
  // The three escaped bytes are a long dash in UTF-8. The space after them matters: a hex escape
  // takes in as many hex digits as follow it.
  EXPECT_EQ(lines[2], "[worker] Done: done \xE2\x80\x94 echo " + a);
}

}  // namespace
}  // namespace larkspan::worker
