/*
 * Checks that a PDF is turned into one made of page images alone, that bad input is refused with
 * an exact message, and that a failed render leaves neither an output file nor a render process
 * behind. The first tests call handle() in this process with a row built by task_with and inspect
 * the result with poppler's command line tools. Pages are drawn in child processes, so helpers
 * find those in /proc by parent and command line, and tests can then kill one or its parent. The
 * fixture at the end stores rows in a temporary database and starts the real worker on them
 * through the launcher.
 */
#include "larkspan/worker/tasks/rasterize_pdf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/tasks.h"
#include "larkspan/launcher/worker_launcher.h"
#include "larkspan/platform/process.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace larkspan::worker::tasks::rasterize_pdf {
namespace {

const std::string kSource = std::string(LARKSPAN_TEST_FIXTURES) + "/pdf/three_sizes.pdf";

// Gives back standard output alone; the exit status is not looked at. A program with no result
// inside 60 s reads as an empty string, in which a search for expected text then fails.
std::string run(const std::vector<std::string>& argv) {
  platform::ProcessOptions opt;
  opt.argv = argv;
  auto out = platform::Process::spawn(opt)->communicate(60);
  return out ? out->out : "";
}

// The params are JSON text inside the row, not a nested object, so handle() has to parse them
// itself.
Json task_with(const Json& params) { return Json{{"id", "t"}, {"params", dumps_utf8(params)}}; }

// A PDF of `pages` pages of text and a box (tests/fixtures/pdf/make_pdf.py);
// `huge_page` (from 1) is 200 by 200 inches.
std::filesystem::path make_pdf(const std::filesystem::path& dir, int pages, int huge_page = 0) {
  // The name depends on the page count alone: make_pdf(dir, 5, 3) writes pages_5.pdf, and a second
  // call for five pages in the same folder uses that name again.
  auto out = dir / ("pages_" + std::to_string(pages) + ".pdf");
  std::string cmd = "python3 '" + std::string(LARKSPAN_TEST_FIXTURES) + "/pdf/make_pdf.py' " + std::to_string(pages) +
                    " '" + out.string() + "'" + (huge_page ? " " + std::to_string(huge_page) : "");
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_pdf.py failed");
  return out;
}

// The render children of process `parent` that run now.
std::vector<pid_t> render_children(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Process folders in /proc have names of digits alone; this skips entries such as "meminfo"
    // and makes the stoi below valid.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      // A process may end between the listing and this read, which is why the whole body sits in a
      // try: one that vanished is skipped and the scan goes on.
      std::string stat = test::read_file(entry.path() / "stat");
      // "pid (comm) state ppid ...": the name may hold spaces, the last ')' ends it.
      auto fields = str::split(stat.substr(stat.rfind(')') + 2), " ");
      if (fields.size() < 2 || std::stoi(fields[1]) != parent) continue;
      // The parent alone is not enough: a child that has forked but not yet started its program
      // still shows its parent's command line, and must not be taken for a renderer.
      if (test::read_file(entry.path() / "cmdline").find(kRenderPagesOption) == std::string::npos) continue;
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    } catch (const std::exception&) {
      // ended meanwhile
    }
  }
  return found;
}

int thread_count(pid_t pid) {
  std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
  // (?m) lets ^ match at the start of each line, as the count stands in the middle of the status
  // text. Without such a line the answer is -1, which no expected count equals.
  auto m = Regex(R"((?m)^Threads:\s+(\d+))").search(status);
  return m ? std::stoi(m->str(1)) : -1;
}

// Alive and not a zombie (an orphan's end is collected by whoever adopted it).
bool running(pid_t pid) {
  try {
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter stands two characters past the last ')'. On empty text rfind gives npos,
    // npos + 2 wraps round to 1, and at(1) throws, so such a process counts as ended.
    char state = stat.at(stat.rfind(')') + 2);
    return state != 'Z' && state != 'X';
  } catch (const std::exception&) {
    return false;
  }
}

TEST(RasterizePdf, ImageOnlyPagesOfTheSourceSizesReadByPopplerTools) {
  test::TempDir dir;
  // Neither "sub" nor "dir" exists yet, so the task must create the folders above its output.
  auto out = dir.path() / "sub" / "dir" / "flat.pdf";
  // At 72 dpi one pixel is one point, so the pixel sizes of the images and the page sizes in
  // points can be compared directly.
  Json r = handle(task_with({{"pdf_path", kSource}, {"output_path", out.string()}, {"dpi", 72}}));
  ASSERT_EQ(r["status"], "done") << r.dump();
  EXPECT_EQ(r["pages"], 3);
  EXPECT_EQ(r["dpi"], 72);
  EXPECT_FALSE(r.contains("message"));

  std::string info = run({"pdfinfo", "-f", "1", "-l", "3", out.string()});
  EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    1 size:  612 x 792 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    2 size:  596 x 842 pts"), std::string::npos) << info;  // whole pixels at 72 dpi
  EXPECT_NE(info.find("Page    3 size:  842 x 596 pts"), std::string::npos) << info;
  std::string fonts = run({"pdffonts", out.string()});
  EXPECT_EQ(Regex("\n").find_all(fonts).size(), 2u) << "only the header lines: " << fonts;
  // pdftotext ends each page with a form feed even when the page has no text; \s covers it, so the
  // check is for blank output and not for empty output.
  EXPECT_TRUE(Regex(R"(^\s*$)").fullmatch(run({"pdftotext", out.string(), "-"}))) << "no text";
  std::string images = run({"pdfimages", "-list", out.string()});
  // A row matches only for an 8-bit RGB image stored as JPEG, so three matches mean three such
  // images. Groups 2 and 3 are the width and height in pixels.
  auto rows = Regex(R"((?m)^\s+(\d)\s+\d+\s+image\s+(\d+)\s+(\d+)\s+rgb\s+3\s+8\s+jpeg\s+no\s+\S+\s+\d+\s+\d+\s+(\d+)\s+(\d+))")
                  .find_all(images);
  ASSERT_EQ(rows.size(), 3u) << images;
  EXPECT_EQ(rows[0].str(2), "612");
  EXPECT_EQ(rows[0].str(3), "792");
  EXPECT_EQ(rows[0].str(4), "72");
}

TEST(RasterizePdf, ParameterErrorsAndRefusals) {
  test::TempDir dir;
  EXPECT_EQ(handle(Json{{"params", nullptr}})["message"], "无效的任务参数 JSON");
  EXPECT_EQ(handle(Json{{"params", "{"}})["message"], "无效的任务参数 JSON");
  // A missing pdf_path is treated as an empty one, hence the message that ends after the colon.
  // The next case shows that a folder does not count as a source either.
  EXPECT_EQ(handle(Json{{"params", "{}"}})["message"], "源 PDF 不存在: ");
  EXPECT_EQ(handle(task_with({{"pdf_path", dir.path().string()}}))["message"], "源 PDF 不存在: " + dir.path().string());
  EXPECT_EQ(handle(task_with({{"pdf_path", kSource}}))["message"], "未指定 output_path");
  // A list is valid JSON, so it passes the parse and fails later with an exception instead of an
  // error result. Callers of handle() must expect both ways of failing.
  EXPECT_THROW(handle(Json{{"params", "[]"}}), std::exception);
  EXPECT_THROW(handle(task_with({{"dpi", "abc"}})), std::exception);  // before the path checks

  test::write_file(dir.path() / "not.pdf", "hello");
  auto bad = handle(task_with({{"pdf_path", (dir.path() / "not.pdf").string()}, {"output_path", "x.pdf"}}));
  // rfind with position 0 can match at the start alone, so this tests a prefix; what follows the
  // colon is left open.
  EXPECT_EQ(bad["message"].get<std::string>().rfind("无法打开 PDF: ", 0), 0u);

  // A resolution too high for every page, or for the third page alone: the
  // first page refused is named, and nothing is written.
  const auto third_huge = make_pdf(dir.path(), 5, 3);
  struct Refusal {
    std::filesystem::path source;
    int dpi;
    std::string message;
  };
  // The sizes in the messages are inches times dpi: 8.5 by 11 inches at 20000 gives 170000 by
  // 220000, and 200 inches at 72 gives 14400. In the second case pages 1 and 2 are of ordinary
  // size, so the check has to look past the first page.
  for (const auto& c : {Refusal{kSource, 20000, "分辨率过高: 第 1 页在 DPI=20000 时为 170000x220000 像素，超过上限，请降低 DPI"},
                        Refusal{third_huge, 72, "分辨率过高: 第 3 页在 DPI=72 时为 14400x14400 像素，超过上限，请降低 DPI"}}) {
    auto out = dir.path() / "huge.pdf";
    auto r = handle(task_with({{"pdf_path", c.source.string()}, {"output_path", out.string()}, {"dpi", c.dpi}}));
    EXPECT_EQ(r, (Json{{"status", "error"}, {"message", c.message}}));
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// An output path may name something other than a regular file. The task must then report an error
// and leave the node as it is, neither replacing it with a PDF nor blocking: a plain open of a
// pipe for writing waits until a reader comes.
TEST(RasterizePdf, APipeOrADeviceAtTheOutputPathStays) {
  test::TempDir dir;
  const auto pipe = dir.path() / "out.pdf", device = dir.path() / "device.pdf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::vector<std::filesystem::path> specials = {pipe};
  // A device node of our own (the null device's numbers), where allowed.
  if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) specials.push_back(device);
  for (const auto& out : specials) {
    // symlink_status does not follow links, so a link put in place of the node would also show as
    // a changed type.
    const auto kind = std::filesystem::symlink_status(out).type();
    auto r = handle(task_with({{"pdf_path", kSource}, {"output_path", out.string()}, {"dpi", 36}}));
    EXPECT_EQ(r["status"], "error") << out;
    EXPECT_EQ(std::filesystem::symlink_status(out).type(), kind) << out;
  }
}

TEST(RasterizePdf, PagesAreRenderedByOneThreadChildrenAndAChildThatDiesFailsItsPage) {
  test::TempDir dir;
  // Forty pages at 300 dpi keep the renderers busy long enough to be found and killed in the
  // middle of the work.
  const auto source = make_pdf(dir.path(), 40);
  const auto out = dir.path() / "flat.pdf";
  Json r;
  // handle() blocks until the task ends, so it runs on its own thread while this one watches for
  // children. That thread writes r, which is therefore read only after the join.
  std::thread task([&] {
    r = handle(task_with({{"pdf_path", source.string()}, {"output_path", out.string()}, {"dpi", 300}}));
  });
  std::vector<pid_t> children;
  // The poll keeps the list it found, since the same pids are needed again after the task has
  // ended.
  bool seen = test::eventually([&] { return !(children = render_children(::getpid())).empty(); },
                               std::chrono::seconds(60));
  // No ASSERT may stand before the join: it would return from the test with a joinable thread,
  // whose destructor ends the whole program. The outcome is kept in seen and asserted later.
  if (seen) {
    for (pid_t child : children) {
      EXPECT_EQ(thread_count(child), 1) << "a render child runs poppler on one thread";
      EXPECT_EQ(::getpgid(child), ::getpgrp()) << "a kill of the task's process group reaches its render children";
    }
    // A child that crashes, as one inside poppler would.
    ::kill(children[0], SIGABRT);
  }
  task.join();
  ASSERT_TRUE(seen) << "the pages are rendered in child processes";
  EXPECT_EQ(r["status"], "error");
  // The exit code is the negated signal number, -6 for SIGABRT. The page is left open, as it
  // depends on what the killed child was working on.
  EXPECT_TRUE(Regex(R"(页面渲染失败 \(第 \d+ 页\): 渲染进程异常退出 \(exit code=-6, signal SIGABRT\))")
                  .fullmatch(r.value("message", "")))
      << r.dump();
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(render_children(::getpid()).empty()) << "no render child outlives the task";
  for (pid_t child : children) EXPECT_FALSE(running(child));
}

TEST(RasterizePdf, FractionalAndTextDpiAndAnOlderFileIsReplaced) {
  test::TempDir dir;
  auto out = dir.path() / "flat.pdf";
  test::write_file(out, "old");
  // A fraction is cut off, not rounded: 36.9 becomes 36. Text that holds a number is accepted too,
  // unlike "abc" above, which throws.
  Json r = handle(task_with({{"pdf_path", kSource}, {"output_path", out.string()}, {"dpi", 36.9}}));
  ASSERT_EQ(r["status"], "done");
  EXPECT_EQ(r["dpi"], 36);
  EXPECT_EQ(handle(task_with({{"pdf_path", kSource}, {"output_path", out.string()}, {"dpi", "50"}}))["dpi"], 50);
  EXPECT_NE(test::read_file(out), "old");
}

// The real larkspan-worker on real task rows.
class RasterizePdfTask : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return data / "data" / "user_config.db"; }
  std::string add(const Json& params) { return db::add_task("rasterize_pdf", params, config())["id"].get<std::string>(); }
  Json row(const std::string& id) { return *db::get_task(id, config()); }
  // The worker gets the same root that config() is built from, so both sides open the same
  // database.
  std::vector<std::string> args(const std::string& id) const { return {"--data-dir", data.string(), "--task-id", id}; }

  // Must stay above data, whose initializer calls tmp.path(); members are initialized in the order
  // of their declaration.
  test::TempDir tmp{"lp_rasterize_"};
  std::filesystem::path data = tmp.path() / "data_root";
};

TEST_F(RasterizePdfTask, TwentyPagesAt150DpiAgainAndAgainWithoutACrash) {
  // LARKSPAN_PDF_TASK_RUNS sets the number of runs (a longer loop by hand).
  int runs = 10;
  // atoi gives 0 for text that is no number, and max turns that or a negative value into 1, so the
  // loop runs at least once.
  if (auto n = std::getenv("LARKSPAN_PDF_TASK_RUNS")) runs = std::max(1, std::atoi(n));
  const auto source = make_pdf(tmp.path(), 20);
  launcher::LauncherSettings settings;
  settings.worker_exe = std::string(LARKSPAN_BIN_DIR) + "/larkspan-worker";
  int ok = 0;
  for (int i = 0; i < runs; ++i) {
    auto out = tmp.path() / ("flat_" + std::to_string(i) + ".pdf");
    std::string id = add(Json{{"pdf_path", source.string()}, {"output_path", out.string()}, {"dpi", 150}});
    auto run = launcher::run_worker(args(id), 120, true, settings);
    // EXPECT and not ASSERT, so that a failed run does not stop the loop and runs_done below
    // counts over the full number of runs.
    EXPECT_TRUE(run.status.success()) << "run " << i << ": " << run.status.describe() << "\n" << run.err;
    EXPECT_EQ(row(id)["status"], "done") << "run " << i;
    if (run.status.success()) ++ok;
    std::filesystem::remove(out);
  }
  RecordProperty("runs", runs);
  RecordProperty("runs_done", ok);
}

TEST_F(RasterizePdfTask, AWorkerThatDiesMidRenderIsMarkedAndItsRenderChildrenEnd) {
  const auto source = make_pdf(tmp.path(), 40);
  std::string id = add(Json{{"pdf_path", source.string()}, {"output_path", (tmp.path() / "flat.pdf").string()}, {"dpi", 300}});
  launcher::LauncherSettings settings;
  settings.worker_exe = std::string(LARKSPAN_BIN_DIR) + "/larkspan-worker";
  // Names the database in which the launcher marks the row once the worker has died.
  settings.task_db_path = config();
  // The callback holds its own reference to the flag, so a call that comes after a failed ASSERT
  // has left the test still writes to live memory.
  auto done = std::make_shared<std::atomic<bool>>(false);
  settings.on_background_done = [done] { *done = true; };
  auto worker = launcher::spawn_worker(args(id), 120, settings);
  const auto pid = static_cast<pid_t>(worker->pid());
  std::vector<pid_t> children;
  ASSERT_TRUE(test::eventually([&] { return !(children = render_children(pid)).empty(); }, std::chrono::seconds(60)));
  // The row must be "running" before the kill; otherwise the later change to "error" would not
  // show that a dead worker was noticed.
  ASSERT_EQ(row(id)["status"], "running");
  ::kill(pid, SIGABRT);
  ASSERT_TRUE(worker->wait(60));
  EXPECT_EQ(worker->poll()->signal, SIGABRT);
  // The launcher marks the row, and the render children, whose output has
  // nobody to read it any more, end at their next page.
  ASSERT_TRUE(test::eventually([&] { return row(id)["status"] != "running"; }, std::chrono::seconds(30)));
  EXPECT_EQ(row(id)["status"], "error");
  EXPECT_EQ(row(id)["message"], "Worker 进程异常退出 (exit code=-6, signal SIGABRT)，任务未正常完成");
  // Once the worker is dead its children have another parent, so render_children(pid) would no
  // longer find them. The pids saved before the kill are checked one by one instead.
  EXPECT_TRUE(test::eventually(
      [&] { return std::none_of(children.begin(), children.end(), running); }, std::chrono::seconds(60)));
  EXPECT_TRUE(test::eventually([&] { return done->load(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "flat.pdf"));
}

}  // namespace
}  // namespace larkspan::worker::tasks::rasterize_pdf
