// Reader of the render case files in tests/cases/render/: "### name" starts a
// case, the input runs up to a line ">>>", the expected output follows up to
// the next case. Lines starting with "#" before the first case are comments.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace larkspan::test {

struct RenderCase {
  std::string name;
  std::string input;
  std::string expected;
};

inline std::string replace_all_in(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

inline std::vector<RenderCase> read_render_cases(const std::string& path) {
  std::ifstream in(path);
  std::vector<RenderCase> cases;
  std::string line;
  bool in_expected = false;
  std::vector<std::string> input_lines, expected_lines;
  auto flush = [&] {
    if (cases.empty()) return;
    auto join = [](const std::vector<std::string>& ls) {
      // Blank lines at the end of a section only separate cases.
      size_t n = ls.size();
      while (n > 0 && ls[n - 1].empty()) --n;
      std::string out;
      for (size_t i = 0; i < n; ++i) {
        if (i) out += "\n";
        out += ls[i];
      }
      return out;
    };
    cases.back().input = join(input_lines);
    cases.back().expected = join(expected_lines);
  };
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) {
      flush();
      cases.push_back({line.substr(4), "", ""});
      input_lines.clear();
      expected_lines.clear();
      in_expected = false;
      continue;
    }
    if (cases.empty()) continue;
    if (!in_expected && line == ">>>") {
      in_expected = true;
      continue;
    }
    (in_expected ? expected_lines : input_lines).push_back(line);
  }
  flush();
  return cases;
}

}  // namespace larkspan::test
