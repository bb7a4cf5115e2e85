/*
 * Runs programs to their end with their output captured, and answers questions about running
 * processes from /proc. run_process() ties the child's output streams to two pipes, drains both to
 * end of file and only then reaps the child for its status. The process checks count a zombie as
 * ended. The shared-memory helpers make names, test for them under /dev/shm and unlink them.
 */
#include "process.h"

#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// POSIX leaves this declaration to the program. Passing it to posix_spawn hands the child the
// current environment, earlier setenv() calls included.
extern char** environ;

namespace kavren::test {

namespace {

// Reads both pipes until each reaches end of file.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes share one poll loop, since a child blocked on a full stderr pipe would never finish
  // the stdout being read. A descriptor of -1 is skipped by poll and not counted as open; the
  // others are closed here.
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open_count = 0;
  for (auto& f : fds) open_count += f.fd >= 0 ? 1 : 0;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, as a hang-up may arrive without POLLIN; the read then returns 0
      // and the pipe is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// The state letter of /proc/PID/stat ('Z' for a zombie), or 0 when there is no such process.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain ')', so the last one counts: in
  // "42 (a) b) S 1" it is at index 8 and the state 'S' at 10.
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return 0;
  return line[close_paren + 2];
}

}  // namespace

bool process_alive(pid_t pid) {
  const char state = process_state(pid);
  // A zombie keeps its /proc entry until its parent waits for it, so the entry alone does not
  // prove that it runs.
  return state != 0 && state != 'Z' && state != 'X';
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    // For "/a:/b" the first end is 2 and start becomes 3; then no colon is left, end is the size
    // 5, and start 6 ends the loop.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // A reading end kept by the child would hold its own pipe open, and writing to a closed stdout
  // would not fail.
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  if (options.stdout_closed) {  // close the reading end before the child can write
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  pid_t pid = -1;
  // posix_spawn takes args[0] as a path, without a PATH search.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a writing end, drain() would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "posix_spawn failed";
    return result;
  }
  // Must come before waitpid: a child blocked on a full pipe would never exit.
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A program killed by SIGKILL keeps exit_code -1 and gets term_signal 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

std::string unique_shm_name(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The PID separates processes and the counter separates calls: the first call with tag "ring" in
  // process 42 gives "/kavren-test-ring-42-0".
  return "/kavren-test-" + tag + "-" + std::to_string(getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

bool shm_exists(const std::string& name) { return std::filesystem::exists("/dev/shm" + name); }

ShmCleanup::~ShmCleanup() { shm_unlink(name_.c_str()); }

std::vector<pid_t> processes_with_argument(const std::string& argument) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::ifstream stat(entry.path() / "stat");
    std::string stat_line;
    std::getline(stat, stat_line);
    const size_t paren = stat_line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat_line.size() || stat_line[paren + 2] == 'Z') continue;
    size_t at = 0;
    // Arguments in cmdline each end with a NUL and are compared whole, so "/r1" does not match
    // "/r10". The break lists a process once even if the argument repeats.
    for (size_t end; (end = args.find('\0', at)) != std::string::npos; at = end + 1) {
      if (args.compare(at, end - at, argument) == 0) {
        found.push_back(pid_t(std::stol(pid)));
        break;
      }
    }
  }
  return found;
}

}  // namespace kavren::test
