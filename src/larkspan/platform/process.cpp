// Linux implementation of platform::Process: posix_spawn, one detached reaper
// thread per child, pipes read by the caller.
//
// Reuse of process ids: the reaper first waits with WNOWAIT, which leaves the
// ended child as a zombie (its id cannot be handed out again), then takes the
// child's lock and collects it. Signals are sent under the same lock and only
// while the child is not collected, so a signal can only ever reach our child.
#include "larkspan/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "larkspan/common/errors.h"

extern char** environ;

namespace larkspan::platform {
namespace {

using Clock = std::chrono::steady_clock;

// State shared by the Process and its reaper thread, each holding a shared_ptr, so it outlives
// whichever goes first. pid and pgid are set before the reaper starts and do not change
// afterwards, so they are read without the lock; reaped and status are guarded by mu, and cv is
// notified once reaped becomes true.
struct Child {
  pid_t pid = -1;
  pid_t pgid = 0;  // the child's own group when it leads one, else 0
  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  ExitStatus status;
};

// One read end of a captured stream; closed when the last holder lets go.
struct Pipe {
  int fd = -1;
  explicit Pipe(int f) : fd(f) {}
  ~Pipe() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// Retries reads interrupted by a signal, so callers see just three outcomes: bytes, 0 at the end
// of the stream, or a negative result for a real failure.
ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void reap(const std::shared_ptr<Child>& c) {
  for (;;) {
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    // Blocks without the lock, so poll, wait and the signal calls can go on while the child runs.
    if (::waitid(P_PID, static_cast<id_t>(c->pid), &si, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    // Collected elsewhere (SIGCHLD ignored, or a wait for any child): the
    // exit cannot be observed any more.
    std::lock_guard lk(c->mu);
    c->reaped = true;
    c->status = ExitStatus{-1, 0};
    c->cv.notify_all();
    return;
  }
  // The child has already ended, so waitpid under the lock does not hold others up. Collecting it
  // and setting reaped form one step for every other holder of the lock; otherwise a signal could
  // be sent after the id was freed but before reaped said so.
  std::lock_guard lk(c->mu);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(c->pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r == c->pid && WIFEXITED(st)) {
    c->status = ExitStatus{WEXITSTATUS(st), 0};
  } else if (r == c->pid && WIFSIGNALED(st)) {
    c->status = ExitStatus{0, WTERMSIG(st)};
  } else {
    c->status = ExitStatus{-1, 0};
  }
  c->reaped = true;
  c->cv.notify_all();
}

// A point `seconds` from now; negative times count as 0 and very long ones
// are capped (about 115 days) so the clock arithmetic cannot overflow.
Clock::time_point deadline_after(double seconds) {
  double t = seconds > 0 ? std::min(seconds, 1e7) : 0.0;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
}

[[noreturn]] void raise_errno(int err, const std::string& path) {
  std::string msg = std::string(std::strerror(err)) + ": '" + path + "'";
  if (err == ENOENT || err == ENOTDIR) throw FileNotFoundError(msg);
  if (err == EACCES || err == EPERM) throw PermissionError(msg);
  throw OSError(msg);
}

// Owns the parts of a posix_spawn call so every exit path frees them.
struct SpawnParts {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// Holds a pipe end while spawn is still able to throw. release() hands the number on without
// closing it, which is how the read ends pass to a Pipe.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Splits at the first '=', so "A=b=c" gives A the value "b=c". Entries without a name or without
// '=' are skipped, and of a repeated name the first entry stays, since emplace does not replace.
std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal == 0) return std::to_string(code);
  std::string name;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // sigabbrev_np gives "KILL" for 9 and null for a number it does not know. The result is "-9,
  // signal SIGKILL", or "-9, signal 9" where no name is available.
  if (const char* abbrev = ::sigabbrev_np(signal)) name = std::string("SIG") + abbrev;
#endif
  if (name.empty()) name = std::to_string(signal);
  return "-" + std::to_string(signal) + ", signal " + name;
}

// The stream lock here and the child's lock are separate and are not held together, so there is no
// lock order to keep.
struct Process::Impl {
  std::shared_ptr<Child> child;
  std::mutex mu;  // guards out and err
  std::shared_ptr<Pipe> out;
  std::shared_ptr<Pipe> err;

  // Moves the pipe out of the slot, so a second reader of the same stream finds null. The reader
  // is then the holder, and the descriptor closes when it finishes.
  std::shared_ptr<Pipe> take(Stream s) {
    std::lock_guard lk(mu);
    auto& p = s == Stream::Stdout ? out : err;
    return std::exchange(p, nullptr);
  }

  bool signal_child(int sig) {
    // Held across both the test and the kill: the reaper cannot collect the child between them.
    std::lock_guard lk(child->mu);
    if (child->reaped) return false;
    return ::kill(child->pid, sig) == 0;
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;

// Checks the options and builds everything the child needs before starting it, then closes the
// write ends, starts the reaper and hands the read ends to the new Process. The steps up to the
// start release what they hold by destructor when one throws.
std::shared_ptr<Process> Process::spawn(const ProcessOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) throw ValueError("空的命令行");
  if (options.stdin_mode == StreamMode::Pipe || options.stdin_mode == StreamMode::Stdout) {
    throw ValueError("standard input can only be the null device or inherited");
  }
  if (options.stdout_mode == StreamMode::Stdout) throw ValueError("standard output cannot follow itself");

  std::string program = options.argv[0];
  const bool search_path = program.find('/') == std::string::npos;
  if (!search_path && !options.cwd.empty()) {
    // The child changes folder before it starts the program: a relative
    // program path means the caller's folder, so make it absolute first.
    std::error_code ec;
    // With the caller in /home/a and a cwd of /srv, "bin/tool" becomes "/home/a/bin/tool". Only
    // the path to start changes; the child's argv[0] stays as given.
    auto abs = std::filesystem::absolute(program, ec);
    if (!ec) program = abs.string();
  }
  if (!options.cwd.empty()) {
    std::error_code ec;
    // Checked up front so that the error names the folder; a failed change of folder in the child
    // would be reported below with the program's name.
    if (!std::filesystem::is_directory(options.cwd, ec)) raise_errno(ENOENT, options.cwd.string());
  }

  std::vector<std::string> env_strings;
  {
    std::map<std::string, std::string> env =
        options.environment ? *options.environment : current_environment();
    for (const auto& [k, v] : options.env_add) env[k] = v;
    env_strings.reserve(env.size());
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  // The pointers are taken once env_strings is complete. Adding to it or changing a string
  // afterwards could move the text and leave envp dangling; the same holds for args and argvp.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = options.argv;
  std::vector<char*> argvp;
  argvp.reserve(args.size() + 1);
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  Fd out_r, out_w, err_r, err_w;
  auto make_pipe = [](Fd& r, Fd& w) {
    int fds[2];
    // O_CLOEXEC is set as the pipe is made, so a program started by another thread at that moment
    // does not inherit the write end and hold the stream open.
    if (::pipe2(fds, O_CLOEXEC) != 0) raise_errno(errno, "pipe");
    r.fd = fds[0];
    w.fd = fds[1];
  };
  if (options.stdout_mode == StreamMode::Pipe) make_pipe(out_r, out_w);
  if (options.stderr_mode == StreamMode::Pipe) make_pipe(err_r, err_w);

  SpawnParts sp;
  // Pipe ends carry O_CLOEXEC; dup2 onto 0..2 clears it for the child's copy.
  if (options.stdin_mode == StreamMode::Null) {
    posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (options.stdout_mode) {
    case StreamMode::Null: posix_spawn_file_actions_addopen(&sp.fa, 1, "/dev/null", O_WRONLY, 0); break;
    case StreamMode::Pipe: posix_spawn_file_actions_adddup2(&sp.fa, out_w.fd, 1); break;
    default: break;
  }
  // File actions run in the order they were added. Standard output must be in place first, because
  // the Stdout case copies whatever descriptor 1 is by then. Closing from 3 upwards must come
  // after both, since it also closes the original pipe ends.
  switch (options.stderr_mode) {
    case StreamMode::Null: posix_spawn_file_actions_addopen(&sp.fa, 2, "/dev/null", O_WRONLY, 0); break;
    case StreamMode::Pipe: posix_spawn_file_actions_adddup2(&sp.fa, err_w.fd, 2); break;
    case StreamMode::Stdout: posix_spawn_file_actions_adddup2(&sp.fa, 1, 2); break;
    default: break;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors some library opened without O_CLOEXEC stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&sp.fa, 3);
#endif
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&sp.fa, options.cwd.c_str());
  }

  // Blocked and ignored signals survive the start of a new program. Without these flags a caller
  // that ignores SIGPIPE, for instance, would pass that on, and the child would not be ended by
  // writing to a closed pipe.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader leads its own group too
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own process id.
    posix_spawnattr_setpgroup(&sp.attr, 0);
  }
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&sp.attr, &empty);
  posix_spawnattr_setsigdefault(&sp.attr, &defaults);
  posix_spawnattr_setflags(&sp.attr, flags);

  pid_t pid = -1;
  int rc = search_path
               ? ::posix_spawnp(&pid, program.c_str(), &sp.fa, &sp.attr, argvp.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &sp.fa, &sp.attr, argvp.data(), envp.data());
  // posix_spawn returns the error number as its result, so rc is used here rather than errno.
  if (rc != 0) raise_errno(rc, options.argv[0]);

  // The child has its own copies. While this process kept a write end open, a reader would never
  // see the end of the stream.
  out_w.reset();
  err_w.reset();

  auto child = std::make_shared<Child>();
  child->pid = pid;
  // As leader of its group or session the child gives the group its own id; kill_tree relies on
  // this.
  child->pgid = (options.new_process_group || options.new_session) ? pid : 0;
  try {
    std::thread(reap, child).detach();
  } catch (const std::system_error& e) {
    // No reaper: end and collect the child here rather than leave it unwatched.
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw OSError(std::string("cannot watch the child process: ") + e.what());
  }

  auto impl = std::make_unique<Impl>();
  impl->child = std::move(child);
  if (out_r.fd >= 0) impl->out = std::make_shared<Pipe>(out_r.release());
  if (err_r.fd >= 0) impl->err = std::make_shared<Pipe>(err_r.release());
  // The constructor is private, which make_shared could not call.
  return std::shared_ptr<Process>(new Process(std::move(impl)));
}

std::int64_t Process::pid() const { return impl_->child->pid; }

std::optional<ExitStatus> Process::poll() const {
  std::lock_guard lk(impl_->child->mu);
  if (!impl_->child->reaped) return std::nullopt;
  return impl_->child->status;
}

std::optional<ExitStatus> Process::wait(std::optional<double> timeout_seconds) const {
  Child& c = *impl_->child;
  std::unique_lock lk(c.mu);
  // Tested before sleeping and after each wake-up, so an exit that came before the call is not
  // missed and a spurious wake-up does not end the wait.
  auto done = [&] { return c.reaped; };
  if (!timeout_seconds) {
    c.cv.wait(lk, done);
  } else {
    if (!c.cv.wait_until(lk, deadline_after(*timeout_seconds), done)) return std::nullopt;
  }
  return c.status;
}

bool Process::terminate() { return impl_->signal_child(SIGTERM); }
bool Process::kill() { return impl_->signal_child(SIGKILL); }

bool Process::kill_tree() {
  Child& c = *impl_->child;
  std::lock_guard lk(c.mu);
  if (c.pgid == 0) {
    if (c.reaped) return false;
    return ::kill(c.pid, SIGKILL) == 0;
  }
  // An uncollected child, even one that has ended, still reserves its id, so the group id cannot
  // belong to anyone else.
  if (!c.reaped) return ::killpg(c.pgid, SIGKILL) == 0;
  // The leader is collected. Its id stays reserved while members of its group
  // live; if a process with that id exists now, the id went to someone else.
  if (::kill(c.pgid, 0) == 0 || errno == EPERM) return false;
  return ::killpg(c.pgid, SIGKILL) == 0;
}

bool Process::has_pipe(Stream stream) const {
  std::lock_guard lk(impl_->mu);
  return (stream == Stream::Stdout ? impl_->out : impl_->err) != nullptr;
}

namespace {

void read_lines_from(const std::shared_ptr<Pipe>& pipe,
                     const std::function<void(std::string_view)>& on_line) {
  std::string line;
  // Remembers a carriage return across reads, so a "\r\n" split between two buffers is still one
  // break. For "a\r\nb" the line "a" is passed on at the carriage return, the line feed is then
  // skipped, and "b" follows at the end of the stream.
  bool after_cr = false;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = read_some(pipe->fd, buf.data(), buf.size());
    if (n <= 0) break;
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      if (after_cr) {
        after_cr = false;
        if (*p == '\n') {
          ++p;
          continue;
        }
      }
      const char* q = p;
      while (q < end && *q != '\n' && *q != '\r') ++q;
      line.append(p, q);
      // The buffer ended inside a line: the part stays in line and the next read continues it.
      if (q == end) break;
      on_line(line);
      line.clear();
      after_cr = *q == '\r';
      p = q + 1;
    }
  }
  if (!line.empty()) on_line(line);
}

}  // namespace

void Process::read_lines(Stream stream, const std::function<void(std::string_view)>& on_line) {
  auto pipe = impl_->take(stream);
  if (!pipe) return;
  read_lines_from(pipe, on_line);
}

std::thread Process::forward_lines(Stream stream, std::function<void(std::string_view)> on_line) {
  auto pipe = impl_->take(stream);
  // A thread is started even when there is no pipe, so the caller always gets one it can join. An
  // exception must not leave the thread function, as that would terminate the program.
  return std::thread([pipe = std::move(pipe), on_line = std::move(on_line)] {
    if (!pipe) return;
    try {
      read_lines_from(pipe, on_line);
    } catch (...) {
      // A failing consumer ends the forwarding; the pipe closes with it.
    }
  });
}

bool Process::read_chunks(Stream stream, const std::function<bool(std::string_view)>& on_chunk) {
  auto pipe = impl_->take(stream);
  if (!pipe) return false;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = read_some(pipe->fd, buf.data(), buf.size());
    if (n == 0) return true;
    if (n < 0) return false;
    // Returning drops the local holder, which closes the read end.
    if (!on_chunk(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
  }
}

std::optional<std::string> Process::read_all(Stream stream) {
  auto pipe = impl_->take(stream);
  if (!pipe) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = read_some(pipe->fd, buf, sizeof buf);
    // The end comes when the last write end is closed, so a descendant that inherited the stream
    // can keep this waiting after the child itself has ended.
    if (n == 0) return text;
    if (n < 0) return std::nullopt;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Polls both pipes together: reading one to its end first could deadlock with a child blocked on
// the other, full one. The deadline covers the reading and the wait for the exit together.
std::optional<ProcessOutput> Process::communicate(std::optional<double> timeout_seconds) {
  auto out = impl_->take(Stream::Stdout);
  auto err = impl_->take(Stream::Stderr);
  std::optional<Clock::time_point> deadline;
  if (timeout_seconds) deadline = deadline_after(*timeout_seconds);
  ProcessOutput result;
  std::string* sinks[2] = {&result.out, &result.err};
  std::shared_ptr<Pipe> pipes[2] = {out, err};
  char buf[65536];
  for (;;) {
    struct pollfd pfds[2];
    int idx[2];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]) {
        pfds[n] = {pipes[i]->fd, POLLIN, 0};
        // pfds is packed, so idx leads back to the stream: with only standard error left, pfds[0]
        // belongs to stream 1.
        idx[n++] = i;
      }
    }
    if (n == 0) break;
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      // Capped at a minute so the value fits an int; the loop works out the remaining time again
      // after each wake-up.
      wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60));
    }
    int r = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // Any event leads to a read, hang-up included, because the read is what delivers leftover
      // data and then the end.
      if (!pfds[k].revents) continue;
      int i = idx[k];
      ssize_t got = read_some(pipes[i]->fd, buf, sizeof buf);
      if (got <= 0) {
        // Takes the stream out of the polling; the descriptor itself stays open until out or err
        // goes away on return.
        pipes[i].reset();
      } else {
        sinks[i]->append(buf, static_cast<size_t>(got));
      }
    }
  }
  std::optional<double> left;
  // May be slightly negative by now. wait counts that as 0 and still returns the status of a child
  // already collected.
  if (deadline) left = std::chrono::duration<double>(*deadline - Clock::now()).count();
  auto status = wait(left);
  if (!status) return std::nullopt;
  result.status = *status;
  return result;
}

}  // namespace larkspan::platform
