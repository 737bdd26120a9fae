// A scoped temporary folder for tests: made under the system temporary folder,
// removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace larkspan::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "larkspan_test_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_file(const std::filesystem::path& path);
// Writes a whole file, making parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace larkspan::test
