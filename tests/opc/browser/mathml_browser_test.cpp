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

bool browser_missing(std::string* why) {
  const fs::path playwright = fs::path(LARKSPAN_SOURCE_DIR) / "node_modules" / "playwright-core";
  if (!fs::exists("/usr/bin/chromium")) *why = "chromium is not installed";
  else if (!fs::exists(playwright)) *why = "playwright-core is not installed (bash scripts/install-deps.sh)";
  return !why->empty();
}

// Loads the page body in headless Chromium, keeps its screenshot under
// build/test-artifacts/<shot_name> and returns the layout report.
Json lay_out(const std::string& body, const std::string& shot_name) {
  TempDir dir("larkspan_mathml_browser_");
  fs::path page = dir.path() / "question.html";
  write_file(page, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"font-size:32px\">" +
                       body + "</body></html>");
  fs::path shots = fs::path(LARKSPAN_BIN_DIR).parent_path() / "test-artifacts";
  fs::create_directories(shots);
  fs::path shot = shots / shot_name;
  fs::remove(shot);

  platform::ProcessOptions o;
  o.argv = {"node", (fs::path(LARKSPAN_SOURCE_DIR) / "tests" / "opc" / "browser" / "mathml_layout.mjs").string(),
            page.string(), shot.string()};
  o.cwd = LARKSPAN_SOURCE_DIR;  // node resolves playwright-core from the project's node_modules
  o.env_add = {{"HOME", dir.path().string()}};
  auto result = platform::Process::spawn(o)->communicate(120.0);
  EXPECT_TRUE(result.has_value()) << "the browser did not finish";
  if (!result) return Json();
  EXPECT_TRUE(result->status.success()) << result->err;
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0u, 0u);
  return Json::parse(result->out);
}

TEST(BrowserMathml, ParenthesesAreOperatorsWithBoxes) {
  std::string why;
  if (browser_missing(&why)) GTEST_SKIP() << why;

  std::string body = opc::opc_content_to_html_with_mathml(question_fragment());
  ASSERT_NE(body.find("<math"), std::string::npos) << body;
  Json report = lay_out(body, "mathml_parentheses.png");
  ASSERT_FALSE(HasFailure());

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
  EXPECT_EQ(fences, (std::vector<std::string>{"(", ")", "(", ")"})) << report.dump();
}

// Formulas as Word stores them, one paragraph each: 2x+1 typed in one run, a
// double-struck R, a binomial coefficient, a left subscript and a system of
// two equations aligned at "&".
std::vector<std::string> word_formula_paragraphs() {
  auto styled = [](const std::string& t, const std::string& pr) {
    return "<m:r><m:rPr>" + pr + "</m:rPr><m:t>" + t + "</m:t></m:r>";
  };
  std::string f[] = {
      run("2x+1"),
      run("x∈") + styled("R", "<m:scr m:val=\"double-struck\"/><m:sty m:val=\"p\"/>"),
      "<m:d><m:e><m:f><m:fPr><m:type m:val=\"noBar\"/></m:fPr><m:num>" + run("n") + "</m:num><m:den>" + run("k") +
          "</m:den></m:f></m:e></m:d>",
      "<m:sSub><m:e/><m:sub>" + run("n") + "</m:sub></m:sSub><m:sSub><m:e>" + run("C") + "</m:e><m:sub>" + run("k") +
          "</m:sub></m:sSub>",
      "<m:d><m:dPr><m:begChr m:val=\"{\"/><m:endChr m:val=\"\"/></m:dPr><m:e><m:eqArr><m:e>" + run("x+y&amp;=1") +
          "</m:e><m:e>" + run("2x−y&amp;=15") + "</m:e></m:eqArr></m:e></m:d>",
  };
  std::vector<std::string> out;
  for (const auto& x : f)
    out.push_back(std::string("<w:p xmlns:m=\"") + kM + "\" xmlns:w=\"" + kW + "\"><m:oMath>" + x + "</m:oMath></w:p>");
  return out;
}

struct Box {
  std::string tag, text, transform;
  double left, right, top, bottom;
};

std::vector<Box> tokens_of(const Json& report, int formula) {
  std::vector<Box> out;
  for (const auto& t : report["tokens"]) {
    if (t["formula"].get<int>() != formula) continue;
    out.push_back({t["tag"], t["text"], t["transform"], t["left"].get<double>(), t["right"].get<double>(),
                   t["top"].get<double>(), t["bottom"].get<double>()});
  }
  return out;
}

const Box* find(const std::vector<Box>& boxes, const std::string& text, int nth = 0) {
  for (const auto& b : boxes)
    if (b.text == text && nth-- == 0) return &b;
  return nullptr;
}

TEST(BrowserMathml, WordFormulasDrawAsWordDrawsThem) {
  std::string why;
  if (browser_missing(&why)) GTEST_SKIP() << why;
  std::string body;  // one formula a line
  for (const auto& p : word_formula_paragraphs()) body += "<p>" + opc::opc_content_to_html_with_mathml(p) + "</p>";
  Json report = lay_out(body, "mathml_word_formulas.png");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(report["math"], 5) << body;

  // 2x+1: a number, an italic identifier, an operator, a number.
  auto linear = tokens_of(report, 0);
  ASSERT_EQ(linear.size(), 4u) << report.dump();
  EXPECT_EQ(linear[0].tag + linear[1].tag + linear[2].tag + linear[3].tag, "mnmimomn");
  EXPECT_EQ(linear[1].transform, "math-auto") << "a one-letter identifier is drawn italic";
  EXPECT_GT(linear[2].left, linear[1].right) << "operator spacing around +";

  // The double-struck capital R.
  EXPECT_NE(find(tokens_of(report, 1), "ℝ"), nullptr) << report.dump();

  // The binomial: n stacked over k between the parentheses.
  auto binomial = tokens_of(report, 2);
  const Box *n = find(binomial, "n"), *k = find(binomial, "k"), *open = find(binomial, "(");
  ASSERT_TRUE(n && k && open) << report.dump();
  EXPECT_LE(n->bottom, k->top + 1);
  EXPECT_GT(n->left, open->right - 1);

  // The left subscript stands left of C and lower.
  auto scripts = tokens_of(report, 3);
  const Box *sub = find(scripts, "n"), *c = find(scripts, "C");
  ASSERT_TRUE(sub && c) << report.dump();
  EXPECT_LE(sub->right, c->left + 1);
  EXPECT_GT(sub->top, c->top);

  // The system: two rows, their "=" one above the other, no "&" drawn.
  auto system = tokens_of(report, 4);
  const Box *eq1 = find(system, "="), *eq2 = find(system, "=", 1);
  ASSERT_TRUE(eq1 && eq2) << report.dump();
  EXPECT_NEAR(eq1->left, eq2->left, 1.0);
  EXPECT_GT(eq2->top, eq1->bottom - 1);
  // As in Word, the shorter left side ends flush at its "=" too (the two y
  // end at one x) and both right sides start right after it.
  const Box *y1 = find(system, "y"), *y2 = find(system, "y", 1);
  ASSERT_TRUE(y1 && y2) << report.dump();
  EXPECT_NEAR(y1->right, y2->right, 1.0);
  // A row's two sides stand on one line: the numbers 2 and 15 of the second
  // row, and the first row as the second.
  const Box *one = find(system, "1"), *two = find(system, "2"), *fifteen = find(system, "15");
  ASSERT_TRUE(one && two && fifteen) << report.dump();
  EXPECT_NEAR(two->bottom, fifteen->bottom, 1.0);
  EXPECT_NEAR(y1->bottom - one->bottom, y2->bottom - fifteen->bottom, 1.0);
  EXPECT_LT(eq1->left - y1->right, 12.0) << "no gap between a left side and its \"=\"";
  EXPECT_EQ(find(system, "&"), nullptr);
}

}  // namespace
}  // namespace larkspan::test
