// Starting, recognising and stopping extension programs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
extern "C" {  // this header lacks C linkage in some C libraries
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kavren/sysext/linux_extensions.h"

namespace kavren::sysext::linux_manager {

namespace {

constexpr int kStopGraceMs = 5000;  // how long a program may take to end after SIGTERM

// The program a process runs, from /proc; none for a process that is gone, a zombie, or one we
// may not examine. A program replaced on disk while running reads as "<path> (deleted)".
std::optional<std::string> process_program(pid_t pid) {
  char link[PATH_MAX];
  const std::string proc = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return std::nullopt;
  std::string path(link, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::string canonical_path(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  free(real);
  return out;
}

bool runs_program(pid_t pid, const std::string& program) {
  const auto running = process_program(pid);
  return running && *running == canonical_path(program);
}

// Moves fd above the standard streams (so that dup2 onto 0, 1 and 2 cannot clobber a source) and
// marks it close-on-exec. Returns the new descriptor, or -1 with errno set.
int move_high(int fd) {
  if (fd < 0) return -1;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int err = errno;
  close(fd);
  errno = err;
  return high;
}

// A close-on-exec pipe whose ends are both above the standard streams. Returns 0 or errno.
int make_pipe(int (&fds)[2]) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return errno;
  fds[0] = move_high(raw[0]);
  fds[1] = move_high(raw[1]);
  if (fds[0] >= 0 && fds[1] >= 0) return 0;
  const int err = errno;
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  return err;
}

struct LaunchReport {
  pid_t pid;
  int err;
};

bool read_exact(int fd, void* out, size_t size) {
  auto* p = static_cast<char*>(out);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// In the grandchild, between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void exec_program(const char* program, int null_fd, int log_fd, int report_fd) {
  dup2(null_fd, STDIN_FILENO);
  dup2(log_fd, STDOUT_FILENO);
  dup2(log_fd, STDERR_FILENO);
  // Nothing of the host's (sockets, files) leaks into the extension; the report pipe closes on exec.
  close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (chdir("/") == 0) {
    char* const argv[] = {const_cast<char*>(program), nullptr};
    execv(program, argv);
  }
  const int err = errno;
  (void)!write(report_fd, &err, sizeof err);
  _exit(127);
}

// In the child: a new session, then the grandchild that becomes the program. The child ends at
// once, so the program is adopted by init (or a subreaper) and never stays a zombie of the host.
[[noreturn]] void fork_detached(const char* program, int null_fd, int log_fd, int pid_fd,
                                int report_fd) {
  setsid();
  const pid_t grandchild = fork();
  if (grandchild == 0) exec_program(program, null_fd, log_fd, report_fd);
  const LaunchReport report{grandchild, grandchild < 0 ? errno : 0};
  (void)!write(pid_fd, &report, sizeof report);
  _exit(0);
}

}  // namespace

bool is_running(const Record& record) {
  return record.pid > 0 && runs_program(record.pid, record.extension.program);
}

int start_program(const std::string& program, const std::string& log, pid_t* pid) {
  int pid_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
  const int null_fd = move_high(open("/dev/null", O_RDWR | O_CLOEXEC));
  const int log_fd = move_high(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  int err = null_fd < 0 || log_fd < 0 ? errno : 0;
  if (err == 0) err = make_pipe(pid_pipe);
  if (err == 0) err = make_pipe(report_pipe);
  if (err != 0) {
    for (int fd : {null_fd, log_fd, pid_pipe[0], pid_pipe[1], report_pipe[0], report_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    return err;
  }

  const pid_t child = fork();
  if (child == 0) fork_detached(program.c_str(), null_fd, log_fd, pid_pipe[1], report_pipe[1]);
  const int fork_err = errno;
  for (int fd : {null_fd, log_fd, pid_pipe[1], report_pipe[1]}) close(fd);

  LaunchReport report{-1, fork_err};
  if (child > 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!read_exact(pid_pipe[0], &report, sizeof report)) report = {-1, ECHILD};
    // The report pipe reaches end of file when exec succeeds; otherwise it carries exec's errno.
    int exec_err = 0;
    if (report.pid > 0 && read_exact(report_pipe[0], &exec_err, sizeof exec_err)) {
      report = {-1, exec_err};
    }
  }
  close(pid_pipe[0]);
  close(report_pipe[0]);
  if (report.pid <= 0) return report.err != 0 ? report.err : ECHILD;
  *pid = report.pid;
  return 0;
}

void stop(const Record& record) {
  if (record.pid <= 0) return;
  // The pidfd pins the process: once it is checked to run the program, the signal cannot reach
  // another process that reused the PID.
  const int pidfd = pidfd_open(record.pid, 0);
  if (pidfd < 0) return;
  if (runs_program(record.pid, record.extension.program)) {
    pollfd gone{pidfd, POLLIN, 0};
    for (int sig : {SIGTERM, SIGKILL}) {
      if (pidfd_send_signal(pidfd, sig, nullptr, 0) != 0) break;
      int ready;
      while ((ready = poll(&gone, 1, kStopGraceMs)) < 0 && errno == EINTR) {
      }
      if (ready > 0) break;
    }
  }
  close(pidfd);
}

}  // namespace kavren::sysext::linux_manager
