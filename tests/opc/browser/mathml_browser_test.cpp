// Rendered formulas as a real browser lays them out: the HTML of a question
// holding (x+8)^2 and f(x) is loaded in headless Chromium (through
// playwright-core), a screenshot is kept under the build folder, and every
// parenthesis must be an operator the browser drew with a real box.
// Skipped when Chromium or the npm packages are not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "larkspan/common/json.h"
#include "larkspan/opc/html_render.h"
#include "larkspan/platform/process.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

const char* const kM = "http://schemas.openxmlformats.org/officeDocument/2006/math";
const char* const kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string run(const std::string& t) { return "<m:r><m:t>" + t + "</m:t></m:r>"; }

// As Word writes them: a delimiter with no fence characters of its own means
// parentheses; the square is a superscript on the delimiter.
std::string question_fragment() {
  return std::string("<w:p xmlns:m=\"") + kM + "\" xmlns:w=\"" + kW + "\"><w:r><w:t>已知 </w:t></w:r><m:oMath>" +
         "<m:sSup><m:e><m:d><m:dPr><m:ctrlPr /></m:dPr><m:e>" + run("x") + run("+") + run("8") +
         "</m:e></m:d></m:e><m:sup>" + run("2") + "</m:sup></m:sSup>" + run("=") + run("f") +
         "<m:d><m:dPr><m:begChr m:val=\"(\" /><m:endChr m:val=\")\" /></m:dPr><m:e>" + run("x") +
         "</m:e></m:d></m:oMath><w:r><w:t>，求 x。</w:t></w:r></w:p>";
}

TEST(BrowserMathml, ParenthesesAreOperatorsWithBoxes) {
  const fs::path playwright = fs::path(LARKSPAN_SOURCE_DIR) / "node_modules" / "playwright-core";
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  if (!fs::exists(playwright)) GTEST_SKIP() << "playwright-core is not installed (bash scripts/install-deps.sh)";

  std::string body = opc::opc_content_to_html_with_mathml(question_fragment());
  ASSERT_NE(body.find("<math"), std::string::npos) << body;
  TempDir dir("larkspan_mathml_browser_");
  fs::path page = dir.path() / "question.html";
  write_file(page, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"font-size:32px\">" +
                       body + "</body></html>");
  fs::path shots = fs::path(LARKSPAN_BIN_DIR).parent_path() / "test-artifacts";
  fs::create_directories(shots);
  fs::path shot = shots / "mathml_parentheses.png";
  fs::remove(shot);

  platform::ProcessOptions o;
  o.argv = {"node", (fs::path(LARKSPAN_SOURCE_DIR) / "tests" / "opc" / "browser" / "mathml_layout.mjs").string(),
            page.string(), shot.string()};
  o.cwd = LARKSPAN_SOURCE_DIR;  // node resolves playwright-core from the project's node_modules
  o.env_add = {{"HOME", dir.path().string()}};
  auto result = platform::Process::spawn(o)->communicate(120.0);
  ASSERT_TRUE(result.has_value()) << "the browser did not finish";
  ASSERT_TRUE(result->status.success()) << result->err;
  Json report = Json::parse(result->out);

  EXPECT_EQ(report["math"], 1);
  EXPECT_EQ(report["mfenced"], 0);
  std::vector<std::string> fences;
  for (const auto& mo : report["mo"]) {
    std::string text = mo["text"];
    if (text != "(" && text != ")") continue;
    fences.push_back(text);
    EXPECT_GT(mo["width"].get<double>(), 0) << text;
    EXPECT_GT(mo["height"].get<double>(), 0) << text;
  }
  EXPECT_EQ(fences, (std::vector<std::string>{"(", ")", "(", ")"})) << result->out;
  EXPECT_GT(fs::file_size(shot), 0u);
}

}  // namespace
}  // namespace larkspan::test
