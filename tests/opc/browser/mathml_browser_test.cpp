// Rendered formulas as a real browser lays them out: the HTML of questions
// with formulas is loaded in headless Chromium (through playwright-core), a
// screenshot is kept under the build folder, and the boxes the browser
// reports must stand where Word draws them. Skipped when Chromium or the npm
// packages are not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "larkspan/common/json.h"
#include "larkspan/opc/html_render.h"
#include "larkspan/platform/process.h"
#include "opc/opc_test_util.h"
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
// build/test-artifacts/<shot_name> and returns the layout report. `head`
// goes into the page's head.
Json lay_out(const std::string& body, const std::string& shot_name, const std::string& head = "") {
  TempDir dir("larkspan_mathml_browser_");
  fs::path page = dir.path() / "question.html";
  write_file(page, "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + head +
                       "</head><body style=\"font-size:32px\">" + body + "</body></html>");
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
  double ink_left, ink_right;  // the characters without the spaces at their edges
  double height() const { return bottom - top; }
  double middle() const { return (top + bottom) / 2; }
};

std::vector<Box> tokens_of(const Json& report, int formula) {
  std::vector<Box> out;
  for (const auto& t : report["tokens"]) {
    if (t["formula"].get<int>() != formula) continue;
    out.push_back({t["tag"], t["text"], t["transform"], t["left"].get<double>(), t["right"].get<double>(),
                   t["top"].get<double>(), t["bottom"].get<double>(), t["ink_left"].get<double>(),
                   t["ink_right"].get<double>()});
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

// ---- formulas of Word, LibreOffice and pandoc documents ------------------------

// The display HTML of every paragraph of a fixture document, one <p> each.
std::string fixture_page(const std::string& docx) {
  const std::string path = std::string(LARKSPAN_TEST_FIXTURES) + "/math/" + docx;
  std::string document = opc::testutil::read_zip_entry(path, "word/document.xml");
  EXPECT_FALSE(document.empty()) << path;
  std::string body;
  opc::ElementScanner paras(document, "w:p");
  for (const auto& p : paras.all())
    body += "<p>" + opc::opc_content_to_html_with_mathml(document.substr(p.start, p.end - p.start)) + "</p>";
  return body;
}

// A font with the math tables Word's Cambria Math has (stretched fences of
// every kind), where the machine has one; without it Chromium can stretch
// only parentheses, brackets and braces.
const char* const kMathFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuMathTeXGyre.ttf";
const char* const kMathFontStyle = "<style>math{font-family:'DejaVu Math TeX Gyre',math}</style>";
bool have_math_font() { return fs::exists(kMathFontFile); }

struct Laid {
  Json report;
  // The formula with this label (the text before it in its paragraph, or the
  // paragraph before), as its report and its tokens.
  const Json* math(const std::string& label) const {
    for (const auto& m : report["maths"])
      if (m["label"].get<std::string>() == label) return &m;
    return nullptr;
  }
  std::vector<Box> tokens(const std::string& label) const {
    int i = 0;
    for (const auto& m : report["maths"]) {
      if (m["label"].get<std::string>() == label) return tokens_of(report, i);
      ++i;
    }
    ADD_FAILURE() << "no formula labelled " << label << "\n" << report["maths"].dump();
    return {};
  }
};

Laid lay_out_fixture(const std::string& docx, const std::string& shot) {
  return {lay_out(fixture_page(docx), shot, have_math_font() ? kMathFontStyle : "")};
}

std::string texts(const std::vector<Box>& boxes) {
  std::string out;
  for (const auto& b : boxes) out += b.tag + "\"" + b.text + "\" ";
  return out;
}

// "f(x) = {…" with typed parentheses: they keep the size of the letters
// beside them, the brace grows to the rows it holds.
void expect_typed_parentheses_stay_small(const std::vector<Box>& t) {
  const Box *f = find(t, "f"), *open = find(t, "("), *close = find(t, ")"), *brace = find(t, "{");
  ASSERT_TRUE(f && open && close && brace) << texts(t);
  EXPECT_LE(open->height(), 1.5 * f->height()) << "the ( of f(x) next to a tall brace";
  EXPECT_LE(close->height(), 1.5 * f->height());
  EXPECT_GE(brace->height(), 2.5 * f->height()) << "the brace of the cases grows";
}

// A display sum of i from i=1 to n: its limits below and above the sign,
// centred on it.
void expect_display_sum(const Json* m, const std::vector<Box>& t) {
  ASSERT_NE(m, nullptr);
  EXPECT_EQ((*m)["display"], "block");
  const Box *sum = find(t, "∑"), *n = find(t, "n"), *i = find(t, "i"), *one = find(t, "1");
  ASSERT_TRUE(sum && n && i && one) << texts(t);
  const double centre = (sum->left + sum->right) / 2;
  EXPECT_GE(i->top, sum->bottom - 1) << "lower limit below the sign";
  EXPECT_NEAR((i->left + one->right) / 2, centre, 3.0) << "lower limit centred under the sign";
  EXPECT_LE(n->bottom, sum->top + 1) << "upper limit above the sign";
  EXPECT_NEAR((n->left + n->right) / 2, centre, 3.0) << "upper limit centred over the sign";
}

// Normal text between two formula parts: its own spaces stay visible.
void expect_spaced_text(const std::vector<Box>& t, const std::string& word, const std::string& before,
                        const std::string& after) {
  const Box* text = nullptr;
  for (const auto& b : t)
    if (b.tag == "mtext" && b.text.find(word) != std::string::npos) text = &b;
  const Box *l = find(t, before), *r = find(t, after);
  ASSERT_TRUE(text && l && r) << texts(t);
  EXPECT_GE(text->ink_left - l->right, 5.0) << "a space before \"" << word << "\"";
  EXPECT_GE(r->left - text->ink_right, 5.0) << "a space after \"" << word << "\"";
}

// A decimal number as one number, its point not a token of its own.
void expect_one_number(const std::vector<Box>& t, const std::string& number) {
  const Box* n = find(t, number);
  ASSERT_NE(n, nullptr) << texts(t);
  EXPECT_EQ(n->tag, "mn");
  EXPECT_EQ(find(t, "."), nullptr) << texts(t);
}

// Fences of a delimiter around a fraction reach from its top to its bottom.
void expect_fences_grow(const std::vector<Box>& t, const std::vector<std::string>& fences) {
  const Box* a = find(t, "a");
  const Box* b = find(t, "b");
  ASSERT_TRUE(a && b) << texts(t);
  const double tall = b->bottom - a->top;
  for (const auto& fence : fences) {
    const Box* f = find(t, fence);
    ASSERT_NE(f, nullptr) << fence << ": " << texts(t);
    EXPECT_GE(f->height(), 0.9 * tall) << fence << " grows with the fraction it holds";
  }
}

// Cells of a column flush at one side: the lefts (or rights) of their tokens.
void expect_flush(const std::vector<Box>& t, const std::string& a, const std::string& b, bool left) {
  const Box *x = find(t, a), *y = find(t, b);
  ASSERT_TRUE(x && y) << texts(t);
  if (left)
    EXPECT_NEAR(x->left, y->left, 1.0) << a << " and " << b << " flush left";
  else
    EXPECT_NEAR(x->right, y->right, 1.0) << a << " and " << b << " flush right";
}

TEST(BrowserMathml, WordFormulasLaidOutAsWordLaysThemOut) {
  std::string why;
  if (browser_missing(&why)) GTEST_SKIP() << why;
  Laid laid = lay_out_fixture("word_layout.docx", "mathml_word_layout.png");
  ASSERT_FALSE(HasFailure());

  expect_typed_parentheses_stay_small(laid.tokens("piecewise:"));
  expect_display_sum(laid.math("display sum:"), laid.tokens("display sum:"));

  auto normal = laid.tokens("normal text:");
  expect_spaced_text(normal, "under", "y", "H");
  expect_spaced_text(normal, "except when", "0", "x");
  expect_spaced_text(normal, "is less than", "x", "z");

  // "1" "." "3" and "2." "5" typed as runs of their own.
  auto decimal = laid.tokens("decimal:");
  expect_one_number(decimal, "1.3");
  expect_one_number(decimal, "2.5");

  // "..." is one token, and it and the slash stand without operator spacing
  // (a comma before the ellipsis has its own space after it).
  auto dots = laid.tokens("dots:");
  const Box *ellipsis = find(dots, "..."), *comma = find(dots, ",", 2), *a = find(dots, "a"),
            *slash = find(dots, "/"), *b = find(dots, "b");
  ASSERT_TRUE(ellipsis && comma && a && slash && b) << texts(dots);
  EXPECT_LT(comma->left - ellipsis->right, 2.0);
  EXPECT_LT(slash->left - a->right, 2.0);
  EXPECT_LT(b->left - slash->right, 2.0);

  // A separator between every two parts, empty ones included.
  auto separators = laid.tokens("separators:");
  const Box *up1 = find(separators, "↑"), *up2 = find(separators, "↑", 1), *bars = find(separators, "‖");
  ASSERT_TRUE(up1 && up2 && bars) << texts(separators);
  EXPECT_GT(up2->left, up1->right) << "the two arrows around the empty part stand apart";
  EXPECT_GT(bars->right - bars->left, 0);

  // Column justification: left and right columns, and two right ones side by side.
  auto matrix = laid.tokens("matrix:");
  expect_flush(matrix, "1", "333", true);
  expect_flush(matrix, "22", "4", false);
  auto right = laid.tokens("right matrix:");
  expect_flush(right, "1", "333", false);
  expect_flush(right, "5", "4444", false);
  const Box *r1 = find(right, "1"), *r2 = find(right, "333");
  ASSERT_TRUE(r1 && r2);
  EXPECT_GT(r2->top, r1->bottom - 1) << "the rows stay rows";

  // An arrow with its condition above stands on the baseline of A and B.
  auto arrow = laid.tokens("arrow:");
  const Box *A = find(arrow, "A"), *to = find(arrow, "→"), *k = find(arrow, "k"), *zero = find(arrow, "0");
  ASSERT_TRUE(A && to && k && zero) << texts(arrow);
  EXPECT_GT(to->middle(), A->top) << "the arrow is on the line of A, not below it";
  EXPECT_LT(to->middle(), A->bottom);
  EXPECT_LE(k->bottom, to->top + 1) << "the condition above the arrow";
  EXPECT_LE(zero->bottom, to->top + 1);

  // A literal ampersand outside an equation array.
  EXPECT_NE(find(laid.tokens("ampersand:"), "&"), nullptr);

  // Delimiter fences of every kind Word grows.
  if (have_math_font()) expect_fences_grow(laid.tokens("fences:"), {"∣", "∥", "‖", "⌈", "⌉", "⌊", "⌋", "⟨", "⟩"});

  // An em space and a thin space keep their widths.
  auto spaces = laid.tokens("spaces:");
  const Box *sa = find(spaces, "a"), *sb = find(spaces, "b"), *sc = find(spaces, "c");
  ASSERT_TRUE(sa && sb && sc) << texts(spaces);
  EXPECT_GE(sb->left - sa->right, 0.9 * 32);
  EXPECT_GE(sc->left - sb->right, 0.1 * 32);

  // Formula paragraphs justified left and right.
  const Json *left = laid.math("left:"), *right_para = laid.math("right:");
  ASSERT_TRUE(left && right_para) << laid.report["maths"].dump();
  EXPECT_NEAR((*left)["left"].get<double>(), (*left)["container_left"].get<double>(), 1.0);
  EXPECT_NEAR((*right_para)["right"].get<double>(), (*right_para)["container_right"].get<double>(), 1.0);
}

TEST(BrowserMathml, LibreOfficeFormulasLaidOutAsWordLaysThemOut) {
  std::string why;
  if (browser_missing(&why)) GTEST_SKIP() << why;
  Laid laid = lay_out_fixture("lo_formulas.docx", "mathml_lo_layout.png");
  ASSERT_FALSE(HasFailure());

  expect_typed_parentheses_stay_small(laid.tokens("piecewise:"));
  auto normal = laid.tokens("normal text:");
  expect_spaced_text(normal, "under", "y", "H");
  expect_one_number(normal, "1.3");
  if (have_math_font()) expect_fences_grow(laid.tokens("fences:"), {"|", "‖", "⌈", "⌉", "⟨", "⟩"});
  // LibreOffice writes an ampersand as normal text; the ellipsis and the
  // slash stand unspaced.
  auto dots = laid.tokens("dots:");
  EXPECT_NE(find(dots, "&"), nullptr) << texts(dots);
  const Box *a = find(dots, "a"), *slash = find(dots, "/");
  ASSERT_TRUE(a && slash) << texts(dots);
  EXPECT_LT(slash->left - a->right, 2.0);
}

TEST(BrowserMathml, TexFormulasFromPandocLaidOutAsWordLaysThemOut) {
  std::string why;
  if (browser_missing(&why)) GTEST_SKIP() << why;
  Laid laid = lay_out_fixture("tex_layout.docx", "mathml_tex_layout.png");
  ASSERT_FALSE(HasFailure());

  expect_display_sum(laid.math("display sum:"), laid.tokens("display sum:"));
  auto normal = laid.tokens("normal text:");
  expect_spaced_text(normal, "under", "y", "H");
  expect_spaced_text(normal, "except when", "0", "x");
  if (have_math_font()) expect_fences_grow(laid.tokens("fences:"), {"|", "∥", "⌈", "⌉", "⟨", "⟩"});
  expect_one_number(laid.tokens("decimal:"), "1.3");
  auto dots = laid.tokens("dots:");
  const Box *ellipsis = find(dots, "…"), *comma = find(dots, ",", 2);
  ASSERT_TRUE(ellipsis && comma) << texts(dots);
  EXPECT_LT(comma->left - ellipsis->right, 2.0);
  // pandoc writes the cases of TeX as a matrix with left-justified columns.
  auto cases = laid.tokens("piecewise:");
  const Box *first = find(cases, "x", 1), *second = find(cases, "−");  // the x of f(x) comes before them
  ASSERT_TRUE(first && second) << texts(cases);
  EXPECT_NEAR(first->left, second->left, 1.0) << "the cases flush left";
  expect_typed_parentheses_stay_small(cases);
  auto matrix = laid.tokens("matrix:");
  expect_flush(matrix, "1", "333", true);
  expect_flush(matrix, "22", "4", false);
}

}  // namespace
}  // namespace larkspan::test
