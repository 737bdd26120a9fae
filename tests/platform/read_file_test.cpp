// Whole-file reads: the bytes exactly, larger than one first buffer, and no
// value for what cannot be read as a file.
#include "larkspan/platform/read_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, BytesAsWrittenAndNothingForWhatIsNoFile) {
  test::TempDir tmp{"lp_read_file_"};
  std::string large(200000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""}, {"nul_and_crlf", std::string("a\0b\r\n", 5)}, {"large", large}};
  for (const auto& [name, bytes] : files) {
    test::write_file(tmp.path() / name, bytes);
    auto got = platform::read_file(tmp.path() / name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, bytes) << name;
  }
  EXPECT_FALSE(platform::read_file(tmp.path() / "missing").has_value());
  fs::create_directory(tmp.path() / "folder");
  EXPECT_FALSE(platform::read_file(tmp.path() / "folder").has_value());
}

}  // namespace
}  // namespace larkspan
