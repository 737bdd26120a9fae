/*
 * Checks the order in which plug-ins are loaded and what is recorded about those left out. make
 * turns short edge strings into candidates with manifests, topological_sort orders them, and
 * names_of flattens the result for comparison. The reasons for leaving a plug-in out are read back
 * from the registry passed to the sort and from the captured log. topological_sort_names is tested
 * apart, on plain names and dependency lists, and returns the order together with the groups it
 * could not place.
 */
#include "larkspan/plugin/ordering.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace larkspan::plugin {
namespace {

// "a>b" means a needs b; "a>b@>=1.0" adds a constraint; "b=1.2" gives b a version.
std::vector<PluginCandidate> make(const std::vector<std::string>& names, const std::vector<std::string>& edges,
                                  const std::map<std::string, std::string>& versions = {}) {
  std::vector<PluginCandidate> out;
  for (const auto& n : names) {
    Json m = Json{{"name", n}};
    if (versions.count(n)) m["version"] = versions.at(n);
    PluginCandidate c{n, "/p/" + n, m, false};
    for (const auto& e : edges) {
      auto gt = e.find('>');
      // An edge belongs to the candidate on the left of '>'; without a '>' the whole string would
      // be compared with the name.
      if (e.substr(0, gt) != n) continue;
      std::string rest = e.substr(gt + 1);
      std::string target = rest, constraint;
      // "a>b@" and "a>b" both end up with an empty constraint, which any version of b meets.
      if (auto at = rest.find('@'); at != std::string::npos) {
        target = rest.substr(0, at);
        constraint = rest.substr(at + 1);
      }
      // The nested objects are created on first use, so a candidate without edges has no
      // "requires" key at all.
      c.manifest["requires"]["plugins"][target] = constraint;
    }
    out.push_back(c);
  }
  return out;
}

// No value and an empty list look the same here, which is why the table test checks has_value
// separately.
std::vector<std::string> names_of(const std::optional<std::vector<PluginCandidate>>& v) {
  std::vector<std::string> out;
  if (v)
    for (const auto& c : *v) out.push_back(c.name);
  return out;
}

TEST(TopologicalSort, TableOfCases) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::vector<std::string> edges;
    std::map<std::string, std::string> versions;
    bool none;
    std::vector<std::string> order;
  };
  // In "ready smallest first" b and c are free at the start: b goes first, then c, and only then
  // is a ready, giving b, c, a. '_' sorts before 'b' in ASCII, hence a_b before ab.
  const Case cases[] = {
      {"no deps", {"b", "a", "c"}, {}, {}, false, {"a", "b", "c"}},
      {"a needs b", {"a", "b"}, {"a>b"}, {}, false, {"b", "a"}},
      {"ready smallest first", {"b", "a", "c"}, {"a>c"}, {}, false, {"b", "c", "a"}},
      {"underscore before letters", {"ab", "a_b"}, {}, {}, false, {"a_b", "ab"}},
      {"missing dep blocks", {"a", "b"}, {"a>x"}, {}, false, {"b"}},
      {"nothing placed", {"a"}, {"a>x", "a>y"}, {}, true, {}},
      {"version fails", {"a", "b"}, {"a>b@>=1.0"}, {}, false, {"b"}},
      {"empty constraint", {"a", "b"}, {"a>b@"}, {}, false, {"b", "a"}},
      {"cycle plus c", {"a", "b", "c"}, {"a>b", "b>a"}, {}, false, {"c"}},
      {"self cycle", {"a"}, {"a>a@>=0.1"}, {{"a", "1.0"}}, true, {}},
      {"blocked chain", {"d", "p", "q"}, {"d>p", "p>x"}, {}, false, {"q"}},
  };
  for (const auto& c : cases) {
    PluginRegistry reg;
    auto out = topological_sort(make(c.names, c.edges, c.versions), &reg);
    EXPECT_EQ(!out.has_value(), c.none) << c.label;
    EXPECT_EQ(names_of(out), c.order) << c.label;
  }
}

TEST(TopologicalSort, RecordsWhyEachCandidateWasLeftOut) {
  test::LogCapture logs;
  PluginRegistry reg;
  topological_sort(make({"a", "b"}, {"a>x", "a>y"}), &reg);
  EXPECT_EQ(detail::RegistryLoading::error_of(reg, "a"), "缺少依赖插件 'y'（不存在或已禁用）");  // the last failing entry
  // One line for x and one for y, while the summary below counts the plug-in a once.
  EXPECT_EQ(logs.count("不存在或已禁用，阻止加载"), 2u);
  EXPECT_TRUE(logs.contains("WARNING 以下 1 个插件因依赖问题被阻止加载: ['a']"));

  PluginRegistry reg2;
  topological_sort(make({"a", "b"}, {"a>b@>=1.0"}), &reg2);
  // b has no version in its manifest and is compared as 0.0.0.
  EXPECT_EQ(detail::RegistryLoading::error_of(reg2, "a"), "依赖版本不满足：'b' 要求 >=1.0，实际 0.0.0");

  PluginRegistry reg3;
  topological_sort(make({"d", "p", "q"}, {"d>p", "p>x"}), &reg3);
  // d lies on no cycle itself: it needs p, which is blocked by the missing x, so d is left over
  // when sorting ends and gets the cycle message.
  EXPECT_EQ(detail::RegistryLoading::error_of(reg3, "d"), "存在循环依赖，无法加载");
  EXPECT_TRUE(logs.contains("检测到循环依赖，以下插件无法加载: ['d']"));
  EXPECT_TRUE(logs.contains("以下 1 个插件因依赖问题被阻止加载: ['p']"));
}

TEST(TopologicalSortNames, TableOfCases) {
  using Deps = std::vector<std::pair<std::string, std::vector<std::string>>>;
  auto r1 = topological_sort_names({"b", "a"}, Deps{{"b", {"a"}}});
  EXPECT_EQ(r1.first, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r1.second.empty());
  auto r2 = topological_sort_names({"a", "b", "c"}, Deps{{"a", {"b"}}, {"b", {"a"}}});
  EXPECT_EQ(r2.first, (std::vector<std::string>{"c"}));
  ASSERT_EQ(r2.second.size(), 1u);
  EXPECT_EQ(r2.second[0], (std::vector<std::string>{"a", "b"}));
  // z is not among the names, so both a's need of it and z's own need of c are ignored; otherwise
  // c would come before a.
  auto r3 = topological_sort_names({"a", "c"}, Deps{{"a", {"z"}}, {"z", {"c"}}});
  EXPECT_EQ(r3.first, (std::vector<std::string>{"a", "c"}));
  // c only leans on the cycle of a and b, but it can't be placed either and is reported in the
  // same group.
  auto r4 = topological_sort_names({"a", "b", "c"}, Deps{{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}});
  EXPECT_TRUE(r4.first.empty());
  EXPECT_EQ(r4.second[0], (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace larkspan::plugin
