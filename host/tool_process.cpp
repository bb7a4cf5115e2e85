/*
 * Spawns a child program, polls it for its end and shuts it down by a request first and SIGKILL
 * last. The waits, stop() and the destructor all go through running(), which reaps the child and
 * records its exit code on the first poll that finds it ended. That state has no lock, so calls on
 * one object must not overlap.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kavren::host {

std::unique_ptr<ToolProcess> ToolProcess::start(const std::string& tool, const std::vector<std::string>& args,
                                                std::string& error) {
  // These pointers borrow the text of tool and args, which outlives the spawn call.
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The tool reads nothing from standard input: the host's may be a pipe of frames (kavren_publish
  // --input -), whose writer must see it close when the host ends, not when the tool does.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) {
    error = "cannot start " + tool + ": " + std::strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<ToolProcess>(new ToolProcess(pid));
}

ToolProcess::~ToolProcess() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  if (!wait_for(5.0)) {
    kill(pid_, SIGKILL);
    wait_for(5.0);
  }
}

bool ToolProcess::running() {
  // A reaped pid may be given to another process, so it is not waited for again.
  if (ended_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    // A tool ended by SIGKILL (9) gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return !ended_;
}

bool ToolProcess::wait_for(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ToolProcess::wait_until_alive(FrameRegion& region, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (region.status().heartbeat == 0) {
    // On a timeout the tool is left running; stop() or the destructor ends it.
    if (!running() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int ToolProcess::stop(FrameRegion& region) {
  region.request_stop();
  if (!wait_for(5.0)) {
    kill(pid_, SIGKILL);
    // Reaps the killed child, without which exit_code_ would stay -1.
    wait_for(5.0);
  }
  return exit_code_;
}

}  // namespace kavren::host
