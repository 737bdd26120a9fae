/*
 * Compares whole output strings, so attribute order and stray spaces count as much as the
 * elements. A file of named input and expected pairs covers the conversion in general; separate
 * tests then pin blank input, the display flag, unprefixed wrappers, refused input and nesting
 * depth. The last three tests call the converter's helpers directly, with no XML around them.
 */
#include "larkspan/opc/omml.h"

#include <gtest/gtest.h>

#include <string>

#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/omml_handlers.h"
#include "opc/render_cases.h"

namespace larkspan::opc {
namespace {

const std::string kMathNs(kMathmlNs);

// Fills in inputs only; the expected texts shorten their namespace in another way, as xmlns="M".
std::string with_names(std::string s) {
  s = test::replace_all_in(s, "{M_URI}", std::string(M_URI));
  s = test::replace_all_in(s, "{W_URI}", std::string(W_URI));
  return s;
}

TEST(OmmlToMathml, CaseFile) {
  auto cases = test::read_render_cases(std::string(LARKSPAN_TEST_CASES) + "/render/omml_cases.txt");
  // An empty case list would let the loop run zero times and the test pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // The search text includes the attribute name and quotes, so a plain M inside a formula stays
    // as it is.
    std::string expected =
        test::replace_all_in(c.expected, "xmlns=\"M\"", "xmlns=\"" + kMathNs + "\"");
    EXPECT_EQ(omml_to_mathml(with_names(c.input)), expected) << "case: " << c.name;
  }
}

TEST(OmmlToMathml, EmptyInputsGiveEmptyString) {
  EXPECT_EQ(omml_to_mathml(std::nullopt), "");
  EXPECT_EQ(omml_to_mathml(""), "");
  EXPECT_EQ(omml_to_mathml(" \n "), "");
  // The ideographic space is not XML white space, yet it counts as blank here.
  EXPECT_EQ(omml_to_mathml("\u3000"), "");
}

TEST(OmmlToMathml, DisplayFlagAddsBlockAfterNamespace) {
  // The input uses the m prefix without declaring it, so the converter has to supply the
  // declaration.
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
  // The root declares m itself and the DOCTYPE stands where XML allows one, so its position is not
  // what gets it refused.
  EXPECT_EQ(omml_to_mathml(dtd), "");
}

TEST(OmmlToMathml, NestingWithinTheLimitConverts) {
  std::string nested = "<m:oMath>";
  for (int i = 0; i < 100; ++i) nested += "<m:e>";
  nested += "<m:r><m:t>x</m:t></m:r>";
  for (int i = 0; i < 100; ++i) nested += "</m:e>";
  nested += "</m:oMath>";
  // Each m:e hands on its content without an mrow. Together with the 10000 levels above, this only
  // brackets the depth limit: 100 must pass.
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
  // With a 0x prefix the rest must be a hex code point: zero, surrogates and values above 0x10FFFF
  // give "". Without it the trimmed text comes back whole, so "ab" stays "ab".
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
  // Dots and characters with a Unicode digit value pass, hence ² and ① but not ½, ⑩ or 一, which
  // have only a numeric value. A lone "." passes; signs, commas and exponents do not.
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
