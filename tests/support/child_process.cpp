/*
 * Starts a program with fork and execve, sends its output to files in a folder of its own, and
 * follows it until it is reaped. start() prepares everything and hands back the object. After that
 * running() is the central step: it polls waitpid without blocking and records the result once,
 * and signal(), wait() and stop() all go through it. The ended_ flag it sets keeps a reaped pid,
 * which the system may reuse, from being waited for or signalled again. Input goes through an
 * optional pipe, and the destructor closes it, kills what still runs and removes the folder.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "owned_folder.h"

extern char** environ;

namespace kavren::test {

namespace {

// The test's environment with `extra` entries replacing or adding variables.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& extra_env, bool piped_input) {
  if (argv.empty()) return nullptr;
  const std::string dir = make_owned_folder("child");
  if (dir.empty()) return nullptr;
  // The constructor is private, so std::make_unique cannot be used. From here on an early return
  // destroys the object, which also removes the folder.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->dir_ = dir;
  const std::string out_path = child->dir_ + "/out.txt", err_path = child->dir_ + "/err.txt";

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> env = merged_environment(extra_env);
  // These arrays point into the strings of argv and env, so neither may change before the fork.
  // execve needs the null entry at the end of each.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // O_CLOEXEC closes the original descriptors at execve, while the copies made by dup2 do not
  // carry the flag and stay open as the child's standard streams.
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int input[2] = {-1, -1};
  if (piped_input) {
    if (pipe2(input, O_CLOEXEC) != 0) return nullptr;
    ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading makes write_input() fail, not the test die
  }
  const int null_fd = piped_input ? input[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0 || null_fd < 0) return nullptr;
  // Read before the fork so that the child can compare it with its actual parent.
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    // A test that dies must not leave its programs behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come. The child has a new
    // parent by then, so the pids differ and it ends itself.
    if (getppid() != parent) _exit(127);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    // execve returns only on failure. A path that cannot be run therefore shows as exit code 127,
    // not as a null from start(), and _exit skips the exit handlers copied from the test.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  // With piped input this is the pipe's read end. If the parent kept it open, writes would not
  // fail once the child had gone.
  close(null_fd);
  // Stays -1 without piped input, which the input methods take to mean that there is no pipe.
  child->input_fd_ = input[1];
  if (pid < 0) return nullptr;
  child->pid_ = pid;
  return child;
}

ChildProcess::~ChildProcess() {
  close_input();
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    int status = 0;
    // waitpid can be interrupted by a signal, and giving up then would leave a zombie.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void ChildProcess::record(int status) {
  ended_ = true;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
}

bool ChildProcess::running() {
  if (ended_) return false;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended, which also
  // reaps it.
  if (waitpid(pid_, &status, WNOHANG) == pid_) record(status);
  return !ended_;
}

void ChildProcess::signal(int sig) {
  if (running()) kill(pid_, sig);
}

bool ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The state is checked before the clock, so even a limit of zero notices a child that has
  // already ended.
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  if (wait(grace)) return;
  signal(SIGKILL);
  wait(std::chrono::seconds(20));
}

int reap_within_deadline(pid_t pid) {
  int status = 0;
  if (eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // SIGKILL cannot be caught, so the blocking wait that follows ends, and the child is reaped on
  // this path too.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool ChildProcess::write_input(const std::string& bytes) { return write_input(bytes.data(), bytes.size()); }

bool ChildProcess::write_input(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // write may take fewer bytes than offered, so the loop goes on from where it stopped. With the
  // input closed it does not run, and the result is true only for an empty request.
  while (size > 0 && input_fd_ >= 0) {
    const ssize_t n = ::write(input_fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return size == 0;
}

void ChildProcess::close_input() {
  if (input_fd_ >= 0) close(input_fd_);
  // Resetting to -1 makes a second call harmless, such as the destructor's after a test has closed
  // the input itself.
  input_fd_ = -1;
}

std::string ChildProcess::out() const { return read_text_file(dir_ + "/out.txt"); }
std::string ChildProcess::err() const { return read_text_file(dir_ + "/err.txt"); }

}  // namespace kavren::test
