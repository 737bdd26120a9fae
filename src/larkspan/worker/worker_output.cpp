#include "larkspan/worker/worker_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "larkspan/common/logging.h"
#include "larkspan/common/time.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/platform/write_all.h"

namespace larkspan::worker::output {
namespace {

namespace fs = std::filesystem;

std::mutex g_mu;
std::string g_task;  // guarded by g_mu

int fd_of(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// A pipe whose reading end is closed everywhere reports an error on poll.
bool reader_gone(int fd) {
  struct pollfd p {};
  p.fd = fd;
  p.events = 0;
  if (::poll(&p, 1, 0) != 1) return false;
  return (p.revents & POLLERR) != 0;
}

// Puts the log file in place of every stream whose reader has gone (the one
// that failed, `failed`, in any case). Called with g_mu held.
void move_to_file(int failed) {
  const std::string task = g_task.empty() ? "pid-" + std::to_string(::getpid()) : g_task;
  int fd = -1;
  try {
    const fs::path file = log_file_for(task);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } catch (const std::exception&) {
    fd = -1;
  }
  if (fd < 0) {
    // Nowhere to keep the lines: they go to the null device, and the task
    // runs on all the same.
    fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
  } else {
    const std::string head = "[worker] " + local_time_hms() + " WARNING: 启动本进程的程序已不再读取其输出（PID " +
                             std::to_string(::getpid()) + "），任务继续执行，此后的输出写入本文件\n";
    platform::write_all(fd, head);
  }
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    if (target == failed || reader_gone(target)) {
      while (::dup2(fd, target) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(fd);
}

}  // namespace

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void set_task(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_task = task_id;
}

fs::path log_file_for(const std::string& task_id) {
  std::string name;
  for (char c : task_id.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += plain ? c : '_';
  }
  if (name.empty()) name = "_";
  return db::get_data_dir() / "logs" / ("worker-" + name + ".log");
}

void write_line(Stream stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  const int fd = fd_of(stream);
  std::lock_guard<std::mutex> lock(g_mu);
  if (platform::write_all(fd, text) == EPIPE) {
    move_to_file(fd);
    platform::write_all(fd, text);
  }
}

void configure_log() {
  logging::reset();
  logging::add_callback_sink([](logging::Level, const std::string&, const std::string& line) { write_line(Stream::Err, line); },
                             logging::SinkSpec{"[worker] %(asctime)s %(levelname)s: %(message)s", "%H:%M:%S",
                                               logging::Level::Info});
}

}  // namespace larkspan::worker::output
