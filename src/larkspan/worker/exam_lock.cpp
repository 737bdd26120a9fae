#include "larkspan/worker/exam_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/platform/instance_lock.h"

namespace larkspan::worker {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get_logger("larkspan.worker");
  return log;
}

bool try_lock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open-file-description locks
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void unlock(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

std::filesystem::path exam_lock_path() {
  // The user's own runtime folder, or the temporary folder with the user's
  // id in the name: one user's papers never wait for another's.
  static const std::filesystem::path path = platform::instance_lock_path("larkspan_exam_gen");
  return path;
}

ExamGenerationLock::ExamGenerationLock(std::optional<double> timeout, std::function<void()> on_wait,
                                       const std::filesystem::path& lock_path, double wait_report_seconds) {
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    logger()->warn("[exam-lock] 无法打开锁文件 {}（{}），跳过锁直接放行", lock_path.string(), std::strerror(errno));
    return;
  }
  // A file that another user put at the name is not our lock: whoever holds
  // it would hold back every paper of ours.
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd_);
    fd_ = -1;
    logger()->warn("[exam-lock] 无法打开锁文件 {}（{}），跳过锁直接放行", lock_path.string(), "不属于当前用户");
    return;
  }
  const double step = 0.5;
  double waited = 0.0, since_report = 0.0;
  while (true) {
    if (try_lock(fd_)) {
      locked_ = true;
      return;
    }
    if (timeout && waited >= *timeout) {
      ::close(fd_);
      fd_ = -1;
      throw TimeoutError("exam generation lock acquire timeout");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(step));
    waited += step;
    since_report += step;
    if (on_wait && since_report >= wait_report_seconds) {
      since_report = 0.0;
      try {
        on_wait();
      } catch (...) {
      }
    }
  }
}

ExamGenerationLock::~ExamGenerationLock() {
  if (fd_ < 0) return;
  if (locked_) unlock(fd_);
  ::close(fd_);
}

}  // namespace larkspan::worker
