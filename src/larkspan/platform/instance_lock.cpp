// Linux: flock on a close-on-exec file in the runtime folder.
#include "larkspan/platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "larkspan/platform/paths.h"

namespace larkspan::platform {

namespace fs = std::filesystem;

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const fs::path& file, Result& result, std::string& error) {
  error.clear();
  // O_NOFOLLOW refuses a symbolic link as the last path component, and mode 0600 keeps a newly
  // created file to its owner.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    result = Result::Failed;
    error = std::string(std::strerror(errno)) + ": '" + file.string() + "'";
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    // A file another user planted is not our guard.
    ::close(fd);
    result = Result::Failed;
    error = "not owned by the current user: '" + file.string() + "'";
    return nullptr;
  }
  int rc;
  do {
    // LOCK_NB makes a taken lock fail at once with EWOULDBLOCK, reported below as Held; only an
    // interrupted call is repeated.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      result = Result::Held;
    } else {
      result = Result::Failed;
      error = std::string(std::strerror(err)) + ": '" + file.string() + "'";
    }
    return nullptr;
  }
  result = Result::Acquired;
  // The object now owns the descriptor, and closing it drops the lock. The private constructor
  // rules out make_unique.
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the guard as released, so the destructor does not close a descriptor number that may
    // since have been reused.
    fd_ = -1;
  }
}

fs::path instance_lock_path(const std::string& name) {
  if (auto runtime = getenv_str("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::error_code ec;
    if (fs::is_directory(*runtime, ec)) return fs::path(*runtime) / (name + ".lock");
  }
  // The temporary folder is shared between users, so the user id keeps their guards apart: "app"
  // for user 1000 becomes "app-1000.lock".
  return temp_dir() / (name + "-" + std::to_string(::geteuid()) + ".lock");
}

}  // namespace larkspan::platform
