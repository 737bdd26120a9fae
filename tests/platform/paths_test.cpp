// The invocation path a program records from its argv[0]: a bare name that a
// shell or a desktop entry found on PATH stands for the running executable,
// not for a file in whatever folder the user is in.
#include <gtest/gtest.h>

#include <filesystem>

#include "larkspan/platform/paths.h"

namespace fs = std::filesystem;
using namespace larkspan;

TEST(InvocationPath, BareNamesStandForTheRunningExecutableFoldersAreKept) {
  const fs::path image = platform::executable_path();
  ASSERT_FALSE(image.empty());
  struct Case {
    const char* argv0;
    fs::path expected;
  } cases[] = {
      {"larkspan-gui", image},
      {"larkspan-server.exe", image},
      {"./larkspan-server", "./larkspan-server"},
      {"bin/larkspan-worker", "bin/larkspan-worker"},
      {"/usr/bin/larkspan-gui", "/usr/bin/larkspan-gui"},
      {nullptr, image},
  };
  for (const Case& c : cases) {
    platform::set_invocation(c.argv0);
    EXPECT_EQ(platform::invocation_path(), c.expected) << (c.argv0 ? c.argv0 : "(null)");
  }
  platform::set_invocation(nullptr);
}
