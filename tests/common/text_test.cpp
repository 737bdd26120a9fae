// Regular expressions, Unicode helpers and HTML character references.
#include <gtest/gtest.h>

#include "larkspan/common/errors.h"
#include "larkspan/common/html.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"

namespace larkspan {
namespace {

TEST(HtmlUnescape, FollowsTheHtml5Rules) {
  // Expected values taken from a standard HTML5 decoder.
  const std::pair<const char*, const char*> cases[] = {
      {"a&lt;b", "a<b"},
      {"&amp;&amp;", "&&"},
      {"&notit;", "\xC2\xAC" "it;"},          // legacy prefix "not"
      {"&notin;", "\xE2\x88\x89"},
      {"&ampx", "&x"},
      {"&#65;&#x42;&#X43", "ABC"},
      {"&#0;", "\xEF\xBF\xBD"},
      {"&#128;", "\xE2\x82\xAC"},               // windows-1252 mapping
      {"&#xD800;", "\xEF\xBF\xBD"},
      {"&#1114112;", "\xEF\xBF\xBD"},
      {"&#1;x", "x"},                           // control characters dropped
      {"&unknown;", "&unknown;"},
      {"&", "&"},
      {"&#", "&#"},
      {"&#x;", "&#x;"},
      {"caf&eacute", "caf\xC3\xA9"},
      {"&NotNestedLessLess;", "\xE2\xAA\xA1\xCC\xB8"},  // two code points
      {"&nbsp;x", "\xC2\xA0x"},
      {"&AMP;", "&"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(html_unescape(in), want) << in;
}

TEST(Unicode, NfkcStripAndCodePointCounts) {
  EXPECT_EQ(unicode::nfkc("\xEF\xBC\xA1\xEF\xBC\x91"), "A1");  // full-width A and 1
  EXPECT_EQ(unicode::strip("\xE3\x80\x80 \xC2\xA0x y\t\n"), "x y");
  EXPECT_EQ(unicode::strip("\xE3\x80\x80"), "");
  EXPECT_EQ(unicode::length("题库ab"), 4u);
  EXPECT_EQ(unicode::truncate("数学物理", 3), "数学物");
  EXPECT_EQ(unicode::substr("数学物理", 1, 2), "学物");
  EXPECT_EQ(unicode::sanitize_utf8(std::string("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(unicode::is_valid_utf8("\xC0\x80"));  // overlong NUL
  EXPECT_EQ(unicode::ascii_lower("ABC\xC3\x84"), "abc\xC3\x84");
  EXPECT_STREQ(unicode::category(U'5'), "Nd");
}

TEST(Regex, SearchGroupsAndUnicodeClasses) {
  Regex re(R"((?P<num>\d+)[.．、])");
  auto m = re.search("题 １２、内容");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("num"), "１２");  // Unicode digits with UCP
  EXPECT_TRUE(Regex(R"(\bx\b)").contains("a x b"));
  EXPECT_FALSE(Regex("abc").match("xabc"));
  EXPECT_TRUE(Regex("abc").match("xabc", 1));
  EXPECT_TRUE(Regex("a.c", Regex::DOTALL).fullmatch("a\nc"));
  EXPECT_FALSE(Regex("a.c").fullmatch("a\nc"));
  EXPECT_TRUE(Regex("ABC", Regex::IGNORECASE).contains("xabcx"));
  EXPECT_THROW(Regex("(unclosed"), ValueError);
  // Named groups by number order (the name table itself is sorted by name).
  using Named = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(Regex(R"((?P<zeta>x)(y)(?<alpha>z)?)").named_groups(), (Named{{"zeta", 1}, {"alpha", 3}}));
  EXPECT_EQ(Regex("(a)(b)").named_groups(), Named{});
}

TEST(Regex, SubFindAllAndSplit) {
  EXPECT_EQ(Regex(R"([ \t]+)").sub(" ", "a  \t b   c"), "a b c");
  EXPECT_EQ(Regex(R"((\w)(\d))").sub(R"(\2\1)", "a1 b2"), "1a 2b");
  EXPECT_EQ(Regex(R"((?P<x>a))").sub(R"(<\g<x>>)", "aba"), "<a>b<a>");
  EXPECT_EQ(Regex("x*").sub("-", "abxd"), "-a-b--d-");
  auto all = Regex(R"(<w:t\b[^>]*>(.*?)</w:t>)", Regex::DOTALL).find_all("<w:t>a</w:t><w:tab/><w:t x='1'>b</w:t>");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].group(1), "b");
  auto parts = Regex(",\\s*").split("a, b,c");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], "c");
  EXPECT_EQ(Regex(regex_escape("1+1=2?")).sub("", "x1+1=2?y"), "xy");
}

// Limits of its own bound what a match may cost: a match that the general
// limits let finish fails with an Error under them, and a pattern cannot
// raise them with a limit of its own.
TEST(Regex, MatchLimitsBoundBacktracking) {
  const std::string subject = "/p/" + std::string(24, 'a');  // some 10^6 steps before the second branch
  const MatchLimits small{.match = 100'000, .depth = 0, .heap_kib = 16 * 1024};
  for (const char* pattern : {"^/p/(?:a|aa)*b|^/p/.*", "(*LIMIT_MATCH=50000000)^/p/(?:a|aa)*b|^/p/.*"}) {
    SCOPED_TRACE(pattern);
    auto m = Regex(pattern).match(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), subject);
    const Regex bounded(pattern, Regex::NONE, small);
    EXPECT_THROW(bounded.match(subject), Error);
    // What needs few steps matches as before; the limits hold for every call.
    EXPECT_TRUE(bounded.match("/p/ab"));
    EXPECT_THROW(bounded.match(subject), Error);
  }
  // Limits of one pattern leave the others' matches on the same thread alone.
  EXPECT_TRUE(Regex("^/p/(?:a|aa)*b|^/p/.*").match(subject));
}

TEST(Regex, InvalidUtf8SubjectDoesNotThrow) {
  std::string bad = "ab\xFF\xFE" "cd";
  EXPECT_TRUE(Regex("cd").contains(bad));
  EXPECT_FALSE(Regex("b.c").contains(bad));
}

}  // namespace
}  // namespace larkspan
