// Child processes.
//
// Process::spawn starts a program from an argument vector (no shell is
// involved; each element is one argument). By default the child's standard
// input is the null device and its standard output and standard error are
// captured on pipes; each stream can instead go to the null device or be
// inherited. The environment is the caller's, with optional additions, unless
// a whole environment is given. The child is made the leader of a new process
// group, so that kill_tree reaches everything it started (and a terminal's
// Ctrl+C does not reach it).
//
// Every child has one reaper that collects its exit as soon as it ends, so no
// zombie is left behind, and that never lets a signal reach a reused process
// id: signals are sent only while the child is not yet collected. The reaper
// does not keep the program alive; children are not ended when the Process
// object goes away or when the program exits.
//
// The captured streams are read by the caller: line by line (read_lines, or
// forward_lines on a thread of its own), in pieces as they arrive
// (read_chunks), as a whole (read_all) or both at once together with the exit
// (communicate). Each stream has one reader at a time.
// Dropping the Process closes the pipe ends nobody reads, so a child that
// writes to them gets a broken pipe instead of blocking for ever.
//
// The Linux implementation lives in process.cpp; a Windows one fills the same
// interface (no console window, job object for the tree).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace larkspan::platform {

enum class StreamMode {
  Null,     // the null device
  Pipe,     // captured by this process
  Inherit,  // the caller's own stream
  Stdout,   // standard error only: wherever standard output goes (one pipe for both)
};

enum class Stream { Stdout, Stderr };

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program; without a '/' it is looked up on PATH
  std::filesystem::path cwd;      // empty: the caller's working folder
  // The whole environment of the child; no value: a copy of the caller's.
  std::optional<std::map<std::string, std::string>> environment;
  // Added to (or replacing entries of) the environment above.
  std::map<std::string, std::string> env_add;
  StreamMode stdin_mode = StreamMode::Null;  // Null or Inherit
  StreamMode stdout_mode = StreamMode::Pipe;
  StreamMode stderr_mode = StreamMode::Pipe;
  bool new_process_group = true;
  // The child leads a session of its own (and so its own process group):
  // it has no controlling terminal and outlives the caller's session.
  bool new_session = false;
};

// How a child ended: its exit code, or the signal that ended it (POSIX).
struct ExitStatus {
  std::int64_t code = 0;  // meaningful when signal == 0; -1 when the end could not be observed
  int signal = 0;         // terminating signal, 0 when the child exited by itself

  bool success() const { return signal == 0 && code == 0; }
  // "3"; for a child ended by a signal the negative signal number and the
  // signal's name: "-11, signal SIGSEGV".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// What communicate collects.
struct ProcessOutput {
  ExitStatus status;
  std::string out;  // standard output (empty when not captured)
  std::string err;  // standard error (empty when not captured)
};

class Process {
 public:
  // Starts the child. Errors: FileNotFoundError when the program (or the
  // working folder) does not exist, PermissionError when it may not be run,
  // OSError for any other refusal, ValueError for an empty argv. The message
  // is the system's text followed by the path, e.g.
  // "No such file or directory: '/opt/x/larkspan-worker'".
  static std::shared_ptr<Process> spawn(const ProcessOptions& options);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::int64_t pid() const;

  // The exit status once the child has ended, without waiting.
  std::optional<ExitStatus> poll() const;
  // Waits at most `timeout_seconds` (no value: without limit); no value when
  // the child still runs afterwards.
  std::optional<ExitStatus> wait(std::optional<double> timeout_seconds = std::nullopt) const;

  // SIGTERM / SIGKILL to the child. False when the child had already ended
  // (nothing is sent then).
  bool terminate();
  bool kill();
  // SIGKILL to the child's whole process group (needs new_process_group).
  // Members left after the child itself ended are still reached, unless the
  // child's id has meanwhile been given to another process.
  bool kill_tree();

  // True when the stream is captured and has not been handed to a reader.
  bool has_pipe(Stream stream) const;

  // Reads the captured stream until its end, calling `on_line` for every line
  // without its line break. Lines end at a line feed, a carriage return
  // followed by a line feed, or a lone carriage return; empty lines are
  // passed on too; a last line without a break is passed on at the end. A
  // failing read ends the reading quietly. Blocks the caller.
  void read_lines(Stream stream, const std::function<void(std::string_view line)>& on_line);

  // read_lines on a new thread; the caller joins or detaches it. The thread
  // keeps the pipe alive by itself.
  std::thread forward_lines(Stream stream, std::function<void(std::string_view line)> on_line);

  // Reads the captured stream in pieces as they arrive, calling `on_chunk`
  // with each, until the stream ends or `on_chunk` returns false (the pipe is
  // then closed, so the child gets a broken pipe if it writes on). True when
  // the stream was read to its end; false when it is not captured, a read
  // failed or the reading was stopped. Blocks the caller.
  bool read_chunks(Stream stream, const std::function<bool(std::string_view chunk)>& on_chunk);

  // The whole remaining text of the captured stream, read to its end; no
  // value when the stream is not captured or a read fails.
  std::optional<std::string> read_all(Stream stream);

  // Reads both captured streams to their ends and waits for the exit, at most
  // `timeout_seconds` in all. No value when the time passes (the child is left
  // running; what was read is dropped).
  std::optional<ProcessOutput> communicate(std::optional<double> timeout_seconds = std::nullopt);

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace larkspan::platform
