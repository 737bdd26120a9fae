// The sources keep their layering and their C++: the server does not reach
// into the worker, content-fragment code does not reach into the store, the
// programs that serve loopback HTTP beside the server take only its HTTP
// layer, only the platform layer knows the operating system, no name that
// C++ reserves for its implementations is declared in src/, and the modules
// that have given up the leading-underscore mark of private names keep to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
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

// The modules the build declares: name -> keyword -> values (DIR, DEPS,
// FILES, EXCLUDE, EXCLUDE_FILES).
std::map<std::string, std::map<std::string, std::vector<std::string>>> declared_modules() {
  std::ifstream in(fs::path(kSourceRoot) / "src" / "larkspan" / "CMakeLists.txt", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = std::regex_replace(ss.str(), std::regex("#[^\n]*"), " ");
  static const std::regex call(R"(larkspan_module\(\s*(\w+)([^)]*)\))");
  static const std::regex word(R"([^\s]+)");
  std::map<std::string, std::map<std::string, std::vector<std::string>>> out;
  for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
    auto& module = out[(*it)[1].str()];
    std::string args = (*it)[2].str(), key;
    for (std::sregex_iterator w(args.begin(), args.end(), word); w != end; ++w) {
      std::string v = w->str();
      if (std::regex_match(v, std::regex("[A-Z_]+"))) key = v;
      else module[key].push_back(v);
    }
  }
  return out;
}

TEST(SourceLayout, ProgramsBesideTheServerTakeOnlyItsHttpLayer) {
  auto modules = declared_modules();
  ASSERT_TRUE(modules.count("http") && modules.count("server")) << "module declarations not found";
  // The HTTP layer is the http module, in a folder of its own.
  const auto& http = modules["http"];
  ASSERT_EQ(http.at("DIR"), std::vector<std::string>{"http"});

  for (const std::string name : {"http", "plugin_worker", "watchdog", "gui", "backend"}) {
    ASSERT_TRUE(modules.count(name)) << name;
    const auto& deps = modules[name]["DEPS"];
    EXPECT_EQ(std::find(deps.begin(), deps.end(), "server"), deps.end()) << name << " links the whole server";
  }
  // Their sources include nothing of server/ (nor does the layer itself),
  // and they read their requests through the HTTP layer.
  static const std::regex server_include(R"re(#include "larkspan/server/([^"]+)")re");
  size_t seen = 0;
  for (const auto& src : sources()) {
    bool beside = src.rel.rfind("http/", 0) == 0;
    for (const char* dir : {"plugin/worker/", "watchdog/", "gui/", "backend/"}) beside = beside || src.rel.rfind(dir, 0) == 0;
    if (!beside) continue;
    for (std::sregex_iterator it(src.text.begin(), src.text.end(), server_include), end; it != end; ++it)
      ADD_FAILURE() << src.rel << " includes server/" << (*it)[1].str();
    if (src.rel.rfind("http/", 0) != 0 && src.text.find("#include \"larkspan/http/") != std::string::npos) ++seen;
  }
  EXPECT_GT(seen, 0u) << "the programs beside the server read their requests through its HTTP layer";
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

TEST(SourceLayout, PrivateNamesArePrivateByCppMeansNotByALeadingUnderscore) {
  // Every module is checked; a member of a library's struct reached with
  // `.` or `->` (libxml2's `_private`) is the library's own.
  static const std::regex marked(R"(\b_[a-z]\w*)");
  size_t files = 0;
  for (const auto& src : sources()) {
    ++files;
    std::string code = code_only(src.text);
    for (std::sregex_iterator it(code.begin(), code.end(), marked), end; it != end; ++it) {
      const size_t at = static_cast<size_t>(it->position());
      if (at > 0 && (code[at - 1] == '.' || (at > 1 && code.compare(at - 2, 2, "->") == 0))) continue;
      ADD_FAILURE() << src.rel << ": " << it->str();
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace larkspan
