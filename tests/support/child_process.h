// A program that runs in the background while an integration test talks to it. Its standard
// output and error go to files the test can read at any time; the object never leaves the process
// running: the destructor kills and reaps what is still there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kavren::test {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the test's environment plus `extra_env` ("NAME=value" entries
  // replace variables of the same name). Its standard input is /dev/null, or with `piped_input` a
  // pipe the test writes with write_input(). Returns null when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& extra_env = {},
                                             bool piped_input = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the process is still running; reaps it once it has ended.
  bool running();
  void signal(int sig);
  // Waits until the process ends or `limit` passes; true when it ended.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // SIGTERM, then SIGKILL if it has not ended after `grace`; always reaps.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // After it ended: its exit status (-1 when a signal ended it) and that signal.
  int exit_code() const { return exit_code_; }
  int term_signal() const { return term_signal_; }

  // Writes all of `bytes` to its standard input (blocking while the pipe is full); false when it
  // no longer reads. close_input() ends its input.
  bool write_input(const std::string& bytes);
  bool write_input(const void* data, size_t size);
  void close_input();

  // What it has written so far.
  std::string out() const;
  std::string err() const;

 private:
  ChildProcess() = default;
  void record(int status);
  pid_t pid_ = -1;
  bool ended_ = false;
  int exit_code_ = -1;
  int term_signal_ = 0;
  std::string dir_;  // holds out.txt and err.txt
  int input_fd_ = -1;
};

// The text of a file, or "" when it cannot be read.
std::string read_text_file(const std::string& path);

// For a child of this process, an orphan it adopted as a subreaper included: waits up to 20 s for
// it to end by itself, else kills it; always reaps. Its exit code when it ended by itself with
// one, else -1.
int reap_within_deadline(pid_t pid);

}  // namespace kavren::test
