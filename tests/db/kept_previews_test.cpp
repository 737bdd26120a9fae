#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/db/task_files.h"
#include "larkspan/platform/paths.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

fs::path preview_file(const std::string& id) { return platform::temp_dir() / ("lp_preview_" + id + ".json"); }

// Previews are kept per data folder: a second window or server of the same
// user, on another data folder, keeping previews of its own never evicts
// this folder's.
TEST(KeptPreviews, EachDataFolderKeepsItsOwnNewest) {
  test::TempDir dir;
  const fs::path mine = dir.path() / "我的数据", other = dir.path() / "另一个";
  std::vector<std::string> ids_mine, ids_other;
  // Each preview a second newer than the one before, so that "newest" is
  // plain whatever the clock's resolution.
  const auto start = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  int n = 0;
  auto keep = [&](const fs::path& folder, std::vector<std::string>& ids) {
    const fs::path result = write_task_output("{\"questions\": [" + std::to_string(n) + "]}");
    ids.push_back(keep_preview(result, folder));
    fs::last_write_time(preview_file(ids.back()), start + std::chrono::seconds(n++));
    EXPECT_FALSE(fs::exists(result)) << "the result file became the preview";
  };
  for (int i = 0; i < 5; ++i) keep(mine, ids_mine);
  for (int i = 0; i < 6; ++i) keep(other, ids_other);

  ASSERT_EQ(ids_mine.size(), 5u);
  EXPECT_FALSE(fs::exists(preview_file(ids_mine[0]))) << "the oldest of five went";
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(read_kept_preview(ids_mine[i]), "{\"questions\": [" + std::to_string(i) + "]}")
        << "kept while another folder kept six";
  }
  for (size_t i = 0; i < 2; ++i) EXPECT_FALSE(fs::exists(preview_file(ids_other[i])));
  for (size_t i = 2; i < 6; ++i) EXPECT_TRUE(fs::exists(preview_file(ids_other[i])));
  EXPECT_THROW(read_kept_preview(ids_mine[0]), ValueError);

  // An id tells its folder by its first digits; the rest is new each time.
  for (const auto& id : ids_mine) {
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.substr(0, 8), preview_folder_key(mine));
  }
  EXPECT_NE(preview_folder_key(mine), preview_folder_key(other));
  EXPECT_EQ(preview_folder_key(mine), preview_folder_key(mine / "sub" / ".."));
  EXPECT_NE(ids_mine[3], ids_mine[4]);

  for (const auto& ids : {ids_mine, ids_other})
    for (const auto& id : ids) fs::remove(preview_file(id));
}

}  // namespace
}  // namespace larkspan::db
