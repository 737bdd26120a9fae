// Single-instance guards: one holder per name and user at a time.
//
// A guard is an exclusive flock on a file in the user's runtime folder
// ($XDG_RUNTIME_DIR when it is set to a folder, else the temporary folder
// with the user id in the file name). The file is opened close-on-exec, so a
// program the holder starts never inherits the lock, and the system drops the
// lock when the holder ends, however it ends. The file is a marker only and
// is left in place.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace larkspan::platform {

class InstanceLock {
 public:
  enum class Result {
    Acquired,  // this process holds the guard now
    Held,      // another process holds it
    Failed,    // the guard file could not be opened or locked (error())
  };

  // Tries once, without waiting.
  static std::unique_ptr<InstanceLock> try_acquire(const std::filesystem::path& file, Result& result,
                                                   std::string& error);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Lets go of the guard; harmless when called twice.
  void release();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The guard file of `name` for the current user.
std::filesystem::path instance_lock_path(const std::string& name);

}  // namespace larkspan::platform
