/*
 * Pins how a plug-in's version constraint is judged: a table runs constraint and version pairs
 * through check_version_compat, and a second test checks parse_version and compare_versions on
 * their own.
 */
#include "larkspan/plugin/version.h"

#include <gtest/gtest.h>

namespace larkspan::plugin {
namespace {

TEST(VersionConstraint, TableOfCases) {
  struct Case {
    const char* constraint;
    const char* version;
    bool holds;
  };
  // Parts compare as numbers, so 1.10 satisfies ">= 1.2". Length counts too: 1.0.0 is above 1.0,
  // not equal to it. The last row differs in one digit beyond 64 bits, which a rounded number
  // would miss.
  const Case cases[] = {
      {">=0.5.0, <1.0", "0.5.13", true},
      {">=0.5.0,<0.5.10", "0.5.13", false},
      {"0.5", "0.5.13", true},
      {"0.6", "0.5.13", false},
      {"==0.5.13", "0.5.13", true},
      {"==1.0", "1.0.0", false},
      {"<=1.0", "1.0.0", false},
      {">=1.0.0", "1.0", false},
      {">1.0", "1.0.0", true},
      {">= 1.2", "1.10", true},
      {"==1.02", "1.2", true},
      {">=1.0", "1.0.0-beta", true},
      {">=1.2", "1.2rc1", true},
      {"!=1.0", "1.0", true},
      {">=0.5.0\xEF\xBC\x8C<0.5.10", "0.5.13", true},  // full-width comma: one clause
      {"", "1.0", true},
      {" ", "1.0", true},
      {",", "1.0", true},
      {">=1", "", false},
      {"<2", " 3.0", true},
      {">=99999999999999999999999.0", "99999999999999999999998.9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_version_compat(c.constraint, c.version), c.holds) << c.constraint << " vs " << c.version;
  }
}

// Parts stay strings of digits; one that is empty or starts with a letter becomes "0", as "V1"
// does.
TEST(VersionConstraint, ParsingKeepsOnePartPerDot) {
  EXPECT_EQ(parse_version("0.5.13"), (VersionTuple{"0", "5", "13"}));
  EXPECT_EQ(parse_version("V1.2"), (VersionTuple{"0", "2"}));
  EXPECT_EQ(parse_version("1..2"), (VersionTuple{"1", "0", "2"}));
  EXPECT_EQ(parse_version("1.2."), (VersionTuple{"1", "2", "0"}));
  EXPECT_EQ(parse_version(""), (VersionTuple{"0"}));
  EXPECT_TRUE(compare_versions("~", "1", "2"));  // unknown operator holds
}

}  // namespace
}  // namespace larkspan::plugin
