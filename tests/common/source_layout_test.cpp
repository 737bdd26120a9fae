// The sources keep their layering and their C++: the server does not reach
// into the worker, content-fragment code does not reach into the store, only
// the platform layer knows the operating system, and no name that C++
// reserves for its implementations is declared in src/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "larkspan/version.h"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

struct Source {
  std::string rel;   // path below src/larkspan/
  std::string text;  // whole file
};

std::vector<Source> sources() {
  std::vector<Source> out;
  fs::path root = fs::path(kSourceRoot) / "src" / "larkspan";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".inc")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back({fs::relative(e.path(), root).generic_string(), ss.str()});
  }
  return out;
}

// The text with string literals, character literals and comments blanked.
std::string code_only(const std::string& s) {
  static const std::regex literal(R"re(R"([^(\s]*)\([\s\S]*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|//[^\n]*|/\*[\s\S]*?\*/)re");
  return std::regex_replace(s, literal, " ");
}

TEST(SourceLayout, ModulesIncludeOnlyWhatTheirFloorMay) {
  const std::vector<std::pair<std::string, std::string>> forbidden = {
      {"server/", "larkspan/worker/"},
      {"opc/", "larkspan/db/"},
  };
  auto all = sources();
  ASSERT_FALSE(all.empty());
  for (const auto& src : all) {
    for (const auto& [dir, target] : forbidden) {
      if (src.rel.rfind(dir, 0) != 0) continue;
      EXPECT_EQ(src.text.find("#include \"" + target), std::string::npos) << src.rel << " includes " << target;
    }
  }
}

TEST(SourceLayout, OnlyThePlatformLayerKnowsTheSystemAndNoReservedNames) {
  // The implementation's own macros may be read; none may be declared.
  const std::set<std::string> implementation = {"_Exit", "_WIN32", "__GLIBC__", "__GLIBC_MINOR__", "__GLIBCXX__",
                                                "__VERSION__"};
  static const std::regex reserved(R"(\b_[A-Z]\w*|\b\w*__\w*)");
  for (const auto& src : sources()) {
    const bool platform = src.rel.rfind("platform/", 0) == 0;
    if (!platform) {
      EXPECT_EQ(src.text.find("_WIN32"), std::string::npos) << src.rel;
    }
    std::string code = code_only(src.text);
    for (std::sregex_iterator it(code.begin(), code.end(), reserved), end; it != end; ++it)
      EXPECT_TRUE(implementation.count(it->str())) << src.rel << ": " << it->str();
  }
}

}  // namespace
}  // namespace larkspan
