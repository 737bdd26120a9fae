// Single-instance guards between real processes.
#include "larkspan/platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "larkspan/platform/paths.h"
#include "larkspan/platform/process.h"
#include "support/temp_dir.h"

namespace larkspan::platform {
namespace {

namespace fs = std::filesystem;
using R = InstanceLock::Result;

// Follows one guard through taking, refusal and release, with r overwritten by each attempt.
TEST(InstanceLockTest, OneHolderAtATime) {
  test::TempDir tmp;
  fs::path file = tmp.path() / "guard.lock";
  R r;
  std::string err;
  auto first = InstanceLock::try_acquire(file, r, err);
  ASSERT_EQ(r, R::Acquired) << err;
  ASSERT_TRUE(first);
  // A second attempt is refused even within the same process, and reports Held rather than Failed.
  EXPECT_FALSE(InstanceLock::try_acquire(file, r, err));
  EXPECT_EQ(r, R::Held);
  // Another process sees it held too (flock(1) exits 1 when it cannot lock).
  ProcessOptions o;
  // With -n the tool gives up at once instead of waiting for the lock.
  o.argv = {"flock", "-n", file.string(), "true"};
  auto out = Process::spawn(o)->communicate(30);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 1);
  // Frees the guard while the object itself still exists.
  first->release();
  EXPECT_TRUE(InstanceLock::try_acquire(file, r, err));
  EXPECT_EQ(r, R::Acquired);
}

// A flock lock lasts until every copy of its descriptor is closed, so a copy inherited by the
// child would outlive the reset below.
TEST(InstanceLockTest, AChildStartedByTheHolderDoesNotKeepIt) {
  test::TempDir tmp;
  fs::path file = tmp.path() / "guard.lock";
  R r;
  std::string err;
  auto lock = InstanceLock::try_acquire(file, r, err);
  ASSERT_TRUE(lock);
  ProcessOptions o;
  o.argv = {"sleep", "60"};
  o.new_session = true;
  auto child = Process::spawn(o);
  lock.reset();
  EXPECT_TRUE(InstanceLock::try_acquire(file, r, err)) << "the child kept the guard";
  child->kill();
  child->wait(30);
}

TEST(InstanceLockTest, FailuresAreReported) {
  test::TempDir tmp;
  R r;
  std::string err;
  // The missing folder is not created; the attempt fails and the message names the guard file.
  EXPECT_FALSE(InstanceLock::try_acquire(tmp.path() / "missing" / "guard.lock", r, err));
  EXPECT_EQ(r, R::Failed);
  EXPECT_NE(err.find("guard.lock"), std::string::npos);
  // A link planted in place of the guard is not followed.
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "planted.lock");
  EXPECT_FALSE(InstanceLock::try_acquire(tmp.path() / "planted.lock", r, err));
  EXPECT_EQ(r, R::Failed);
  // Opening through the link with creation allowed would have made this file.
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

// Without a usable runtime folder the guard moves to the temporary folder, where the user id in
// its name keeps users apart.
TEST(InstanceLockTest, GuardFileFollowsTheRuntimeFolder) {
  test::TempDir tmp;
  // Kept as an optional so that an unset variable is unset again, not left empty.
  auto saved = getenv_str("XDG_RUNTIME_DIR");
  setenv_str("XDG_RUNTIME_DIR", tmp.path().string());
  EXPECT_EQ(instance_lock_path("Guard"), tmp.path() / "Guard.lock");
  setenv_str("XDG_RUNTIME_DIR", (tmp.path() / "nope").string());
  EXPECT_EQ(instance_lock_path("Guard"), temp_dir() / ("Guard-" + std::to_string(::geteuid()) + ".lock"));
  if (saved) {
    setenv_str("XDG_RUNTIME_DIR", *saved);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace larkspan::platform
