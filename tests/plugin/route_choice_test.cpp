// What the server and the plug-in worker share of the plug-in route
// contract that a real worker cannot show case by case: which plug-in's
// name a path lies under, and the policy source a row's pattern gives.
#include "larkspan/plugin/route_choice.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace larkspan::plugin
