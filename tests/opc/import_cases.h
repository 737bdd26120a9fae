// Shared by the import tests: fixture paths, a Flat OPC text made from a
// .docx package (as the office suite writes it), and the comparison of
// parsed questions with the case files of tests/cases/import/.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "larkspan/common/crypto.h"
#include "larkspan/common/json.h"
#include "larkspan/opc/package.h"
#include "larkspan/opc/parsed_question.h"
#include "larkspan/common/regex.h"
#include "support/temp_dir.h"

namespace larkspan::opc::importtest {

namespace fs = std::filesystem;

inline fs::path import_fixture(const std::string& name) {
  return fs::path(LARKSPAN_TEST_FIXTURES) / "import" / name;
}

inline std::vector<fs::path> case_files() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(LARKSPAN_TEST_CASES) / "import"))
    if (e.path().extension() == ".json") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The Flat OPC form of a package: every entry as a pkg:part, XML parts inline
// (their XML declaration removed), other parts as Base64 in lines of 76.
inline std::string flat_opc_of(const fs::path& docx) {
  ZipReader zip(docx);
  std::string out =
      "<?xml version=\"1.0\" standalone=\"yes\"?>\n<?mso-application progid=\"Word.Document\"?>\n"
      "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">";
  for (size_t i = 0; i < zip.size(); ++i) {
    std::string name = zip.name(i);
    if (name == "[Content_Types].xml" || name.empty() || name.back() == '/') continue;
    std::string data = zip.read(i);
    bool xml = name.ends_with(".xml") || name.ends_with(".rels");
    out += "<pkg:part pkg:name=\"/" + name + "\" pkg:contentType=\"application/octet-stream\">";
    if (xml) {
      if (data.rfind("<?xml", 0) == 0) data = data.substr(data.find("?>") + 2);
      out += "<pkg:xmlData>" + data + "</pkg:xmlData>";
    } else {
      std::string b64 = base64_encode(data), lines;
      for (size_t p = 0; p < b64.size(); p += 76) lines += b64.substr(p, 76) + "\n";
      out += "<pkg:binaryData>" + lines + "</pkg:binaryData>";
    }
    out += "</pkg:part>";
  }
  return out + "</pkg:package>";
}

// The media file names a question's fragments bind to, in order of first use.
inline std::vector<std::string> image_names(const ParsedQuestion& q, const RelsMap& rels) {
  std::vector<std::string> names;
  static const Regex rid_re("r:(?:embed|id)\\s*=\\s*\"(rId\\d+)\"");
  for (const auto& m : rid_re.find_all(q.full_opc)) {
    auto n = media_name_for_rid(m.group(1), rels);
    if (n && std::find(names.begin(), names.end(), *n) == names.end()) names.push_back(*n);
  }
  return names;
}

inline Json question_summary(const ParsedQuestion& q, const RelsMap& rels) {
  return Json{{"number", q.number},
              {"type", q.question_type.value_or("")},
              {"difficulty", q.difficulty.value_or("")},
              {"knowledge", q.knowledge_text.value_or("")},
              {"stem", q.stem_text()},
              {"answer", q.answer_text()},
              {"analysis", q.analysis_text()},
              {"tags", q.tags},
              {"has_image", q.has_image},
              {"images", image_names(q, rels)}};
}

// Compares a parse result with one case: every question's summary, and each
// expected warning as a substring of some warning. Keys left out of an
// expected question are not compared.
inline void expect_matches_case(const ParseResult& r, const Json& c, const std::string& label) {
  SCOPED_TRACE(label);
  if (std::getenv("LARKSPAN_SHOW_WARNINGS"))
    for (const auto& w : r.warnings) std::cerr << "WARNING: " << w << "\n";
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  Json actual = Json::array();
  for (const auto& q : r.questions) actual.push_back(question_summary(q, r.rels_map));
  const Json& expected = c["questions"];
  ASSERT_EQ(actual.size(), expected.size()) << dumps_utf8(actual);
  for (size_t i = 0; i < expected.size(); ++i)
    for (const auto& [key, value] : expected[i].items())
      EXPECT_EQ(actual[i][key], value) << "question " << i << " key " << key << "\n" << dumps_utf8(actual[i]);
  std::string all_warnings;

  for (const auto& w : r.warnings) all_warnings += w + "\n";
  for (const auto& w : c.value("warnings_contain", Json::array()))
    EXPECT_NE(all_warnings.find(w.get<std::string>()), std::string::npos) << w << "\nin:\n" << all_warnings;
  if (c.contains("warning_count")) {
    EXPECT_EQ(r.warnings.size(), c["warning_count"].get<size_t>()) << all_warnings;
  }
}

}  // namespace larkspan::opc::importtest
