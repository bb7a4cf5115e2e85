// Runs a real program for integration tests and collects what it wrote.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kavren::test {

struct ProcessResult {
  int exit_code = -1;   // exit status, or -1 when the program did not exit normally
  int term_signal = 0;  // the signal that ended it, if any
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // The program's standard output is a pipe whose reading end is already closed.
  bool stdout_closed = false;
};

// Starts argv[0] with the given arguments, waits for it to end and returns its output.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A name for a shared-memory object that no other test of any process uses.
std::string unique_shm_name(const std::string& tag);

// Whether a shared-memory object of that name ("/NAME") exists.
bool shm_exists(const std::string& name);

// Removes the shared-memory object of that name, whoever made it, when it goes: a test that a
// failed assertion ends early leaves nothing in /dev/shm.
class ShmCleanup {
 public:
  explicit ShmCleanup(std::string name) : name_(std::move(name)) {}
  ~ShmCleanup();
  ShmCleanup(const ShmCleanup&) = delete;
  ShmCleanup& operator=(const ShmCleanup&) = delete;

 private:
  std::string name_;
};

// Whether a process runs (a zombie does not).
bool process_alive(pid_t pid);

// The path of a program found on PATH, or "" when there is none.
std::string find_program(const std::string& name);

// The running processes (zombies not counted) that have `argument` as one of their arguments: a
// tool started on a region has the region's name among its own.
std::vector<pid_t> processes_with_argument(const std::string& argument);

}  // namespace kavren::test
