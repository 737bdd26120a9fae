// A stand-in task worker for the process and launcher tests.
//
// Arguments are actions, run in order; anything else (such as "--task-id X")
// is ignored, so the launcher's own arguments can be passed through:
//   --out TEXT          write TEXT to standard output as it is
//   --err TEXT          write TEXT to standard error as it is
//   --err-repeat N TEXT write TEXT N times to standard error
//   --flood             write the flood pattern (see below) to both streams
//   --sleep SECONDS     sleep
//   --hang              sleep for an hour
//   --segv              die by SIGSEGV
//   --grandchild        start a child that hangs in its own right and print
//                       "grandchild <pid>" on standard output
//   --print-pgid        print "pgid <process group id>" on standard output
//   --read-stdin        read standard input to its end, print "stdin <bytes>"
//   --print-env NAME    print "env NAME=<value>" or "env NAME unset"
//   --print-cwd         print "cwd <working folder>"
//   --exit CODE         exit with CODE (default at the end: 0)
//
// Flood pattern: lines "line-<6 digits> <padding>" for i = 0, 1, ... until
// more than 1 MiB went to standard output; line i ends with "\n" (i % 5 == 0),
// "\r\n" (1), "\r" (2), "\n\n" (3: a blank line follows) or "\n   \n" (4: a
// line of three spaces follows). Standard error gets "err-<6 digits>\n" for
// every fourth line. The padding is (i % 37) letters 'x'.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) std::_Exit(120);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void flood() {
  static const char* ends[] = {"\n", "\r\n", "\r", "\n\n", "\n   \n"};
  std::string out, err;
  size_t total = 0;
  for (int i = 0; total <= 1024 * 1024; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "line-%06d ", i);
    std::string line = head + std::string(static_cast<size_t>(i % 37), 'x') + ends[i % 5];
    total += line.size();
    out += line;
    if (i % 4 == 0) {
      std::snprintf(head, sizeof head, "err-%06d\n", i);
      err += head;
    }
    if (out.size() > 16384) {
      write_all(1, out);
      out.clear();
    }
    if (err.size() > 4096) {
      write_all(2, err);
      err.clear();
    }
  }
  write_all(1, out);
  write_all(2, err);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) std::_Exit(121);
      return argv[++i];
    };
    if (a == "--out") {
      write_all(1, next());
    } else if (a == "--err") {
      write_all(2, next());
    } else if (a == "--err-repeat") {
      long n = std::atol(next().c_str());
      std::string text = next();
      std::string all;
      for (long k = 0; k < n; ++k) all += text;
      write_all(2, all);
    } else if (a == "--flood") {
      flood();
    } else if (a == "--sleep") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(next().c_str())));
    } else if (a == "--hang") {
      std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (a == "--segv") {
      ::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
    } else if (a == "--grandchild") {
      pid_t pid = ::fork();
      if (pid == 0) {
        // Keep the pipes out of the grandchild so the parent's readers see
        // their end when the worker itself goes.
        ::close(1);
        ::close(2);
        for (;;) ::pause();
      }
      write_all(1, "grandchild " + std::to_string(pid) + "\n");
    } else if (a == "--print-pgid") {
      write_all(1, "pgid " + std::to_string(::getpgrp()) + "\n");
    } else if (a == "--read-stdin") {
      char buf[4096];
      long total = 0;
      for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        total += n;
      }
      write_all(1, "stdin " + std::to_string(total) + "\n");
    } else if (a == "--print-env") {
      std::string name = next();
      const char* v = std::getenv(name.c_str());
      write_all(1, v ? "env " + name + "=" + v + "\n" : "env " + name + " unset\n");
    } else if (a == "--print-cwd") {
      char buf[4096];
      if (::getcwd(buf, sizeof buf)) write_all(1, std::string("cwd ") + buf + "\n");
    } else if (a == "--exit") {
      return std::atoi(next().c_str());
    }
  }
  return 0;
}
