// What the server and the plug-in worker share of the plug-in route
// contract that a real worker cannot show case by case: which plug-in's
// name a path lies under, and the policy source a row's pattern gives.
#include "larkspan/plugin/route_choice.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "larkspan/plugin/loader.h"

namespace larkspan::plugin {
namespace {

TEST(RouteContract, APathLiesUnderOnePluginsNameAtMost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/plugins/demo/settings", "demo"},
      {"/api/plugins/demo", "demo"},
      {"/api/demo/items/7", "demo"},
      {"/api/demo", "demo"},
      {"/demo/x", "demo"},
      {"/demo", "demo"},
      // The reserved names own nothing: every plug-in's paths go through them.
      {"/api/plugins", ""},
      {"/api/plugins/", ""},
      {"/api", ""},
      {"/api/", ""},
      {"/plugins/x", ""},
      {"/api/api/x", ""},
      {"/api/plugins/api/settings", ""},
      {"/api/plugins/plugins/settings", ""},
      // Segments outside the name rule name no plug-in.
      {"/Demo/x", ""},
      {"/api/Demo/x", ""},
      {"/__health", ""},
      {"/api/plugins/%64emo/settings", ""},
      {"", ""},
      {"/", ""},
  };
  for (const auto& [path, owner] : cases) EXPECT_EQ(path_owner(path), owner) << path;
  EXPECT_TRUE(is_reserved_plugin_name("api"));
  EXPECT_TRUE(is_reserved_plugin_name("plugins"));
  EXPECT_FALSE(is_reserved_plugin_name("api_tools"));
  EXPECT_FALSE(is_reserved_plugin_name("plugin"));
}

// The source covers every path the pattern can match: never narrower, as
// narrow as a policy source can say.
TEST(RouteContract, APatternGivesTheSourceThatCoversItsPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"^/quiz/item/(?P<id>\\d+)$", "/quiz/item/"},
      {"/items/(?P<id>[^/]+)(?:/(?P<part>[^/]+))?", "/items/"},
      {"/api/demo/refuse$", "/api/demo/refuse"},
      {"^/api/demo/refuse$", "/api/demo/refuse"},
      {"/api/demo/refuse", "/api/demo/"},
      {"/api/demo/(?P<rest>.*)$", "/api/demo/"},
      {"/api/demo\\/x\\.json$", "/api/demo/x.json"},
      {"/api/items?/x$", "/api/"},
      {"/api/item*/x$", "/api/"},
      {"/api/item{2}/x$", "/api/"},
      {"/api/a+/x$", "/api/"},
      {"/api/a$/x", "/api/"},
      {"/api/\\d+$", "/api/"},
      {"/api/\\Q.x\\E$", "/api/"},
      {"/a/x|/b/y", "/"},
      {"/a/(?:x|y)$", "/a/"},
      {"/a/[|]$", "/a/"},
      {"/a/[]|]$", "/a/"},
      {"/a/[^]|]x|/b$", "/"},
      {"(?i)/a/b$", "/"},
      {".*", "/"},
      {"items/x$", "/"},
      {"", "/"},
  };
  for (const auto& [pattern, source] : cases) EXPECT_EQ(pattern_source_path(pattern), source) << pattern;
}

class RowsMixin : public RouteMixin {
 public:
  RowsMixin(std::string owner, std::vector<RouteEntry> rows) : owner_(std::move(owner)), rows_(std::move(rows)) {}
  std::string class_name() const override { return "Rows"; }
  std::string owner() const override { return owner_; }
  bool has_routes() const override { return true; }
  std::vector<RouteEntry> routes() const override { return rows_; }
  Json call(const std::string&, const Json&, const Json&) const override { return nullptr; }

 private:
  std::string owner_;
  std::vector<RouteEntry> rows_;
};

// A row whose pattern backtracks past a row's bound fails to match, even
// where PCRE2's general limit would have let it finish: it is reported, with
// its plug-in, and the rows after it answer, in registry order.
TEST(RouteContract, ARowThatBacktracksPastItsBoundIsPassedOver) {
  const std::string slow = "^(?:/p/(?:a|aa)*b|/p/.*)$";  // some 10^6 steps on /p/aaa...
  const std::string bomb = "^(?:.*.*.*.*.*.*.*.*.*.*)*\\z(?!)";  // backtracks past every limit, never matches
  const std::vector<RouteMixinPtr> mixins = {
      std::make_shared<RowsMixin>("bomber", std::vector<RouteEntry>{{"GET", bomb, "x"}, {"GET", slow, "slow"}}),
      std::make_shared<RowsMixin>("later", std::vector<RouteEntry>{{"GET", "^/p/(?P<rest>.*)$", "rest"}}),
  };
  struct Told {
    PatternFault fault;
    std::string plugin, pattern;
  };
  for (const auto& [path, handler, failing] : std::vector<std::tuple<std::string, std::string, size_t>>{
           {"/p/" + std::string(24, 'a'), "rest", 2},
           {"/p/ab", "slow", 1},
           {"/q/" + std::string(20, 'b'), "", 1},
       }) {
    SCOPED_TRACE(path);
    std::vector<Told> told;
    auto choice = choose_route(mixins, {"bomber", "later"}, "GET", path,
                               [&](PatternFault fault, const std::string& plugin, const std::string& pattern, const char*) {
                                 told.push_back({fault, plugin, pattern});
                               });
    ASSERT_EQ(choice.has_value(), !handler.empty());
    if (choice) {
      EXPECT_EQ(choice->row.handler, handler);
    }
    ASSERT_EQ(told.size(), failing);
    EXPECT_EQ(told[0].pattern, bomb);
    for (const auto& t : told) {
      EXPECT_EQ(t.fault, PatternFault::MatchFailed);
      EXPECT_EQ(t.plugin, "bomber");
    }
  }
}

}  // namespace
}  // namespace larkspan::plugin
