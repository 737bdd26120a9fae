// The exam generation lock: at most one exam paper of a user is written at a
// time.
//
// A one-byte open-file-description lock on the user's own lock file
// (larkspan_exam_gen.lock in the user's runtime folder, else
// larkspan_exam_gen-<uid>.lock in the temporary folder), tried every 0.5 s
// until `timeout` seconds have passed (no value: no limit). The system drops
// the lock when the holder's file is closed or the holder dies, so a killed
// worker never leaves it behind. When the lock file cannot be opened, or the
// file at its name is not the user's own regular file, the guard lets the
// work run unlocked (one WARNING line). Not re-entrant: a second guard in the
// same process waits.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace larkspan::worker {

inline constexpr double kLockTimeout = 1800.0;
std::filesystem::path exam_lock_path();

class ExamGenerationLock {
 public:
  // Waits for the lock; throws TimeoutError("exam generation lock acquire
  // timeout") when the time-out passes. `on_wait` is called about every
  // `wait_report_seconds` while waiting (callers keep their task row alive
  // with it).
  explicit ExamGenerationLock(std::optional<double> timeout = kLockTimeout, std::function<void()> on_wait = {},
                              const std::filesystem::path& lock_path = exam_lock_path(),
                              double wait_report_seconds = 60.0);
  ~ExamGenerationLock();
  ExamGenerationLock(const ExamGenerationLock&) = delete;
  ExamGenerationLock& operator=(const ExamGenerationLock&) = delete;

  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace larkspan::worker
