#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

// Every test program gets a data directory of its own under the temporary
// folder unless one is set, so no test ever writes into the project folder
// (a development run keeps its data there) or into a user's data.
static std::string g_private_data_dir;

static void remove_private_data_dir() {
  std::error_code ec;
  if (!g_private_data_dir.empty()) std::filesystem::remove_all(g_private_data_dir, ec);
}

static void use_private_data_dir() {
  if (getenv("LARKSPAN_DATA_DIR")) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "larkspan_test_data_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return;
  g_private_data_dir = tmpl;
  setenv("LARKSPAN_DATA_DIR", tmpl.c_str(), 1);
  atexit(remove_private_data_dir);
}

int main(int argc, char** argv) {
  use_private_data_dir();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
