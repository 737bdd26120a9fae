#include "larkspan/opc/omml.h"

#include <gtest/gtest.h>

#include <string>

#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/omml_handlers.h"
#include "opc/render_cases.h"

namespace larkspan::opc {
namespace {

const std::string kMathNs(kMathmlNs);

std::string with_names(std::string s) {
  s = test::replace_all_in(s, "{M_URI}", std::string(M_URI));
  s = test::replace_all_in(s, "{W_URI}", std::string(W_URI));
  return s;
}

TEST(OmmlToMathml, CaseFile) {
  auto cases = test::read_render_cases(std::string(LARKSPAN_TEST_CASES) + "/render/omml_cases.txt");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::string expected =
        test::replace_all_in(c.expected, "xmlns=\"M\"", "xmlns=\"" + kMathNs + "\"");
    EXPECT_EQ(omml_to_mathml(with_names(c.input)), expected) << "case: " << c.name;
  }
}

TEST(OmmlToMathml, EmptyInputsGiveEmptyString) {
  EXPECT_EQ(omml_to_mathml(std::nullopt), "");
  EXPECT_EQ(omml_to_mathml(""), "");
  EXPECT_EQ(omml_to_mathml(" \n "), "");
  EXPECT_EQ(omml_to_mathml("\u3000"), "");
}

TEST(OmmlToMathml, DisplayFlagAddsBlockAfterNamespace) {
  EXPECT_EQ(omml_to_mathml("<m:oMath><m:r><m:t>x</m:t></m:r></m:oMath>", true),
            "<math xmlns=\"" + kMathNs + "\" display=\"block\"><mi>x</mi></math>");
}

TEST(OmmlToMathml, WrapperWithoutNamespaceHandsOnItsChildren) {
  // Declarations present for every prefix: parsed unchanged; a root in no
  // namespace is a wrapper whose children are the formulas.
  std::string text = "<wrap xmlns:m=\"" + std::string(M_URI) +
                     "\"><m:oMath><m:r><m:t>a</m:t></m:r></m:oMath><m:oMath><m:r><m:t>b</m:t>"
                     "</m:r></m:oMath></wrap>";
  EXPECT_EQ(omml_to_mathml(text), "<math xmlns=\"" + kMathNs + "\"><mi>a</mi><mi>b</mi></math>");
  // An empty wrapper has nothing to convert.
  EXPECT_EQ(omml_to_mathml("<wrap xmlns:m=\"" + std::string(M_URI) + "\"/>"), "");
}

TEST(OmmlToMathml, HostileInputGivesEmptyString) {
  // Deep nesting, invalid UTF-8 and an XML declaration inside the wrapper.
  std::string deep = "<m:oMath>";
  for (int i = 0; i < 10000; ++i) deep += "<m:e>";
  deep += "<m:r><m:t>x</m:t></m:r>";
  for (int i = 0; i < 10000; ++i) deep += "</m:e>";
  deep += "</m:oMath>";
  EXPECT_EQ(omml_to_mathml(deep), "");
  EXPECT_EQ(omml_to_mathml("<m:oMath><m:r><m:t>a\xff\xfe</m:t></m:r></m:oMath>"), "");
  EXPECT_EQ(omml_to_mathml("<?xml version=\"1.0\"?><m:oMath/>"), "");
  EXPECT_EQ(omml_to_mathml("<m:oMath><m:r><m:t>x</m:t></m:r></m:oMath"), "");
  // A document type declaration (entity tricks) is refused.
  std::string dtd = "<!DOCTYPE m:oMath [<!ENTITY a \"aaaa\">]><m:oMath xmlns:m=\"" +
                    std::string(M_URI) + "\"><m:r><m:t>&a;</m:t></m:r></m:oMath>";
  EXPECT_EQ(omml_to_mathml(dtd), "");
}

TEST(OmmlToMathml, NestingWithinTheLimitConverts) {
  std::string nested = "<m:oMath>";
  for (int i = 0; i < 100; ++i) nested += "<m:e>";
  nested += "<m:r><m:t>x</m:t></m:r>";
  for (int i = 0; i < 100; ++i) nested += "</m:e>";
  nested += "</m:oMath>";
  EXPECT_EQ(omml_to_mathml(nested), "<math xmlns=\"" + kMathNs + "\"><mi>x</mi></math>");
}

TEST(OmmlHexChar, CharacterValues) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"0x0028", "("},   {"0X0028", "("},    {"{", "{"},         {" ( ", "("},
      {"", ""},          {"  ", ""},         {"0x", ""},         {"0xZZ", ""},
      {"0x110000", ""},  {"0x10FFFF", "\U0010FFFF"},           {"0x2211", "∑"},
      {"0xD800", ""},    {"0x0000", ""},     {"ab", "ab"},       {"\u00a0x\u3000", "x"},
  };
  for (const auto& r : rows) EXPECT_EQ(hex_char_to_str(r.in), r.out) << "value: " << r.in;
}

TEST(OmmlTokens, NumericTest) {
  struct Row {
    const char* text;
    bool numeric;
  } rows[] = {
      {"12", true},     {"3.14", true},   {"1.2.3", true},  {".", true},
      {"²", true},      {"١٢", true},      {"①", true},      {"", false},
      {"-1", false},    {"1,000", false}, {"1e5", false},   {"½", false},
      {"⑩", false},     {"一", false},     {"．", false},     {" 1", false},
  };
  for (const auto& r : rows) EXPECT_EQ(omml_is_numeric(r.text), r.numeric) << r.text;
}

TEST(OmmlAccentMap, TwelveCombiningMarks) {
  const auto& m = accent_char_map();
  EXPECT_EQ(m.size(), 12u);
  EXPECT_EQ(m.at("\u0300"), "`");
  EXPECT_EQ(m.at("\u030C"), "\u02C7");
  EXPECT_EQ(m.at("\u0308"), "\u00A8");
}

}  // namespace
}  // namespace larkspan::opc

// ---- comparison with an independent producer ---------------------------------

#include <libxml/tree.h>
#include <zip.h>

#include "larkspan/common/unicode.h"
#include "larkspan/opc/html_render.h"
#include "larkspan/opc/xml.h"
#include "support/temp_dir.h"

namespace larkspan::opc {
namespace {

std::string read_zip_entry(const std::string& path, const char* name) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return "";
  std::string out;
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, name, 0)) {
      out.resize(st.size);
      zip_fread(f, out.data(), st.size);
      zip_fclose(f);
    }
  }
  zip_close(z);
  return out;
}

// Token sequence of a MathML tree: "kind:text" for every token element in
// document order (fences and separators are operator tokens of their own).
void collect_tokens(const xmlNode* n, std::vector<std::string>& out) {
  std::string_view name = local_name(n);
  if (name == "annotation" || name == "annotation-xml") return;
  if (name == "mi" || name == "mn" || name == "mo" || name == "mtext") {
    std::string text;
    for (const xmlNode* c = n->children; c; c = c->next)
      if (c->type == XML_TEXT_NODE && c->content) text += reinterpret_cast<const char*>(c->content);
    out.push_back(std::string(name) + ":" + text);
    return;
  }
  for (xmlNode* c : element_children(n)) collect_tokens(c, out);
}

std::vector<std::string> tokens_of(const std::string& mathml) {
  std::vector<std::string> out;
  XmlDocument doc = XmlDocument::parse(mathml);
  collect_tokens(doc.root(), out);
  return out;
}

// Where the token kinds of the independent producer differ from the token rule
// of our conversion by design: function names are identifiers, the minus sign
// U+2212 and the low line "_" are no members of the operator set, infinity is; accents are shown by
// their spacing characters.
std::string as_our_token(const std::string& tok) {
  static const std::set<std::string> functions = {"sin", "cos", "tan", "lim", "log", "ln", "max",
                                                  "min", "exp", "det"};
  auto colon = tok.find(':');
  std::string kind = tok.substr(0, colon), text = tok.substr(colon + 1);
  if (kind == "mo" && functions.count(text)) return "mi:" + text;
  if (kind == "mo" && (text == "\u2212" || text == "_")) return "mi:" + text;
  if (kind == "mi" && text == "\u221E") return "mo:" + text;
  const auto& accents = accent_char_map();
  if (auto it = accents.find(text); it != accents.end()) return kind + ":" + it->second;
  return tok;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& t : v) s += t + " ";
  return s;
}

TEST(OmmlToMathml, MatchesIndependentProducerTokenByToken) {
  const std::string dir = std::string(LARKSPAN_TEST_FIXTURES) + "/math";
  std::string document = read_zip_entry(dir + "/formulas.docx", "word/document.xml");
  ASSERT_FALSE(document.empty());
  std::string html = test::read_file(dir + "/formulas.pandoc.html");
  ASSERT_FALSE(html.empty());

  // Formulas as the renderer cuts them out of paragraphs (no declarations).
  std::vector<std::string> ours;
  ElementScanner paras(document, "m:oMathPara"), maths(document, "m:oMath");
  for (size_t pos = 0;;) {
    auto a = paras.next(pos), b = maths.next(pos);
    if (!a && !b) break;
    const ElementSpan& m = (a && (!b || a->start < b->start)) ? *a : *b;
    ours.push_back(omml_to_mathml(document.substr(m.start, m.end - m.start)));
    pos = m.end;
  }
  std::vector<std::string> theirs;
  for (size_t at = html.find("<math"); at != std::string::npos; at = html.find("<math", at + 1)) {
    size_t end = html.find("</math>", at);
    ASSERT_NE(end, std::string::npos);
    theirs.push_back(html.substr(at, end + 7 - at));
  }
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_FALSE(ours[i].empty()) << "formula " << i;
    std::vector<std::string> expected;
    for (const auto& t : tokens_of(theirs[i])) expected.push_back(as_our_token(t));
    EXPECT_EQ(joined(tokens_of(ours[i])), joined(expected))
        << "formula " << i << "\nours:   " << ours[i] << "\ntheirs: " << theirs[i];
  }
}

}  // namespace
}  // namespace larkspan::opc
