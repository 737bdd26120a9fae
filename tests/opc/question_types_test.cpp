// The type inference of the question split, over the cases of
// tests/cases/types/question_types.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "larkspan/common/json.h"
#include "larkspan/opc/question_extract.h"

namespace larkspan::opc {
namespace {

// Parses the case file anew on each call. The path is built from LARKSPAN_TEST_CASES, so that
// macro has to name the directory above types.
Json cases() {
  std::ifstream in(std::filesystem::path(LARKSPAN_TEST_CASES) / "types" / "question_types.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

// Both overloads turn a missing type into the same text, so an empty optional and a JSON null
// compare equal, and a failed check prints readable strings.
std::string shown(const std::optional<std::string>& type) { return type.value_or("(none)"); }
std::string shown(const Json& type) { return type.is_null() ? "(none)" : type.get<std::string>(); }

TEST(QuestionTypes, SentencesAndHeadings) {
  const Json all = cases();
  // An empty list would let the loop below pass without comparing anything.
  ASSERT_FALSE(all["sentences"].empty());
  for (const Json& c : all["sentences"])
    EXPECT_EQ(shown(detail::infer_question_type(c["text"].get<std::string>())), shown(c["type"])) << c["text"];
  ASSERT_FALSE(all["headings"].empty());
  for (const Json& c : all["headings"])
    EXPECT_EQ(shown(detail::heading_type(c["text"].get<std::string>())), shown(c["type"])) << c["text"];
}

}  // namespace
}  // namespace larkspan::opc
