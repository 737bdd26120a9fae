// Escaping for XML and HTML output: every byte that any writer treats
// specially, under each writer's rules.
#include "larkspan/common/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspan {
namespace {

// The rules of the writers that share the helper.
constexpr EscapeRules kNoGt{.gt = false};   // the desktop page's error text
constexpr EscapeRules kQuoted{.quote = true};  // the question template's Word text

struct Row {
  std::string in;
  std::string text;                // element text (fragments, formulas, Word parts)
  std::string attribute;           // Word part attributes
  std::string fragment_attribute;  // stored fragments and formulas
  std::string html;                // rendered HTML
  std::string quoted;
  std::string no_gt;
};

TEST(Escape, EachByteUnderEachWritersRules) {
  const std::vector<Row> rows = {
      {"&", "&amp;", "&amp;", "&amp;", "&amp;", "&amp;", "&amp;"},
      {"<", "&lt;", "&lt;", "&lt;", "&lt;", "&lt;", "&lt;"},
      {">", "&gt;", "&gt;", "&gt;", "&gt;", "&gt;", ">"},
      {"\"", "\"", "&quot;", "&quot;", "&quot;", "&quot;", "\""},
      {"'", "'", "'", "'", "&#x27;", "'", "'"},
      {"\r", "\r", "&#13;", "&#13;", "\r", "\r", "\r"},
      {"\n", "\n", "&#10;", "&#10;", "\n", "\n", "\n"},
      {"\t", "\t", "&#9;", "&#09;", "\t", "\t", "\t"},
      {"a;#x", "a;#x", "a;#x", "a;#x", "a;#x", "a;#x", "a;#x"},
      {"中文 \xF0\x9F\x98\x80", "中文 \xF0\x9F\x98\x80", "中文 \xF0\x9F\x98\x80", "中文 \xF0\x9F\x98\x80",
       "中文 \xF0\x9F\x98\x80", "中文 \xF0\x9F\x98\x80", "中文 \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3),
       std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", "", "", "", "", "", ""},
      {"&amp;<x>", "&amp;amp;&lt;x&gt;", "&amp;amp;&lt;x&gt;", "&amp;amp;&lt;x&gt;", "&amp;amp;&lt;x&gt;",
       "&amp;amp;&lt;x&gt;", "&amp;amp;&lt;x>"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(escaped(r.in), r.text) << r.in;
    EXPECT_EQ(escaped(r.in, escape::kText), r.text) << r.in;
    EXPECT_EQ(escaped(r.in, escape::kAttribute), r.attribute) << r.in;
    EXPECT_EQ(escaped(r.in, escape::kFragmentAttribute), r.fragment_attribute) << r.in;
    EXPECT_EQ(escaped(r.in, escape::kHtml), r.html) << r.in;
    EXPECT_EQ(escaped(r.in, kQuoted), r.quoted) << r.in;
    EXPECT_EQ(escaped(r.in, kNoGt), r.no_gt) << r.in;
  }
}

TEST(Escape, AppendsAfterWhatIsThereAndKeepsRunsBetweenReferences) {
  std::string out = "<w:t>";
  escape_into(out, "x<y & \"z\"\t", escape::kFragmentAttribute);
  EXPECT_EQ(out, "<w:t>x&lt;y &amp; &quot;z&quot;&#09;");
  EXPECT_EQ(escaped("<a href=\"x\">'&'</a>", escape::kHtml), "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
  EXPECT_EQ(escaped("\"'"), "\"'");
}

}  // namespace
}  // namespace larkspan
