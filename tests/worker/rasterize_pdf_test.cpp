#include "larkspan/worker/tasks/rasterize_pdf.h"

#include <gtest/gtest.h>

#include "larkspan/common/regex.h"
#include "larkspan/platform/process.h"
#include "support/temp_dir.h"

namespace larkspan::worker::tasks::rasterize_pdf {
namespace {

const std::string kSource = std::string(LARKSPAN_TEST_FIXTURES) + "/pdf/three_sizes.pdf";

std::string run(const std::vector<std::string>& argv) {
  platform::ProcessOptions opt;
  opt.argv = argv;
  auto out = platform::Process::spawn(opt)->communicate(60);
  return out ? out->out : "";
}

Json task_with(const Json& params) { return Json{{"id", "t"}, {"params", dumps_utf8(params)}}; }

TEST(RasterizePdf, ImageOnlyPagesOfTheSourceSizesReadByPopplerTools) {
  test::TempDir dir;
  auto out = dir.path() / "sub" / "dir" / "flat.pdf";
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
  EXPECT_TRUE(Regex(R"(^\s*$)").fullmatch(run({"pdftotext", out.string(), "-"}))) << "no text";
  std::string images = run({"pdfimages", "-list", out.string()});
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
  EXPECT_EQ(handle(Json{{"params", "{}"}})["message"], "源 PDF 不存在: ");
  EXPECT_EQ(handle(task_with({{"pdf_path", dir.path().string()}}))["message"], "源 PDF 不存在: " + dir.path().string());
  EXPECT_EQ(handle(task_with({{"pdf_path", kSource}}))["message"], "未指定 output_path");
  EXPECT_THROW(handle(Json{{"params", "[]"}}), std::exception);
  EXPECT_THROW(handle(task_with({{"dpi", "abc"}})), std::exception);  // before the path checks

  test::write_file(dir.path() / "not.pdf", "hello");
  auto bad = handle(task_with({{"pdf_path", (dir.path() / "not.pdf").string()}, {"output_path", "x.pdf"}}));
  EXPECT_EQ(bad["message"].get<std::string>().rfind("无法打开 PDF: ", 0), 0u);

  auto huge = dir.path() / "huge.pdf";
  auto r = handle(task_with({{"pdf_path", kSource}, {"output_path", huge.string()}, {"dpi", 20000}}));
  EXPECT_EQ(r["status"], "error");
  EXPECT_NE(r["message"].get<std::string>().find("分辨率过高"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(huge));
}

TEST(RasterizePdf, FractionalAndTextDpiAndAnOlderFileIsReplaced) {
  test::TempDir dir;
  auto out = dir.path() / "flat.pdf";
  test::write_file(out, "old");
  Json r = handle(task_with({{"pdf_path", kSource}, {"output_path", out.string()}, {"dpi", 36.9}}));
  ASSERT_EQ(r["status"], "done");
  EXPECT_EQ(r["dpi"], 36);
  EXPECT_EQ(handle(task_with({{"pdf_path", kSource}, {"output_path", out.string()}, {"dpi", "50"}}))["dpi"], 50);
  EXPECT_NE(test::read_file(out), "old");
}

}  // namespace
}  // namespace larkspan::worker::tasks::rasterize_pdf
