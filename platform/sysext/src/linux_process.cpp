// Starting extension programs and waiting for them to be ready, recognising and stopping them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
extern "C" {  // this header lacks C linkage in some C libraries
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kavren/sysext/linux_extensions.h"
#include "notify_socket.h"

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

// A close-on-exec pipe (or, with a socket, a stream socket pair, which can be written without
// SIGPIPE once the other end is gone) whose ends are both above the standard streams. Returns 0 or
// errno.
int make_pipe(int (&fds)[2], bool socket = false) {
  int raw[2];
  const int made = socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw)
                          : pipe2(raw, O_CLOEXEC);
  if (made != 0) return errno;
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

// What the supervising child tells the manager, in order on one pipe: the program's PID (or why
// there is none), then, should the program end before it is let go, its wait status.
struct LaunchReport {
  pid_t pid;
  int err;
};

// The manager's word to the supervising child. Any other byte, or the end of the pipe (the
// manager's process is gone), stops the program.
constexpr char kLetGo = 'g';   // it is ready: leave it running
constexpr char kStopIt = 's';  // it failed: end it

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

// Waits up to ms for a pidfd to say its process ended; true when it did.
bool ended_within(int pidfd, int ms) {
  pollfd gone{pidfd, POLLIN, 0};
  int ready;
  while ((ready = poll(&gone, 1, ms)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// SIGTERM, then SIGKILL if it is still there after the grace period.
void end_process(int pidfd) {
  for (int sig : {SIGTERM, SIGKILL}) {
    if (pidfd_send_signal(pidfd, sig, nullptr, 0) != 0 || ended_within(pidfd, kStopGraceMs)) return;
  }
}

// In the program's process, between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void exec_program(const char* program, char* const* envp, int null_fd, int log_fd,
                               int report_fd) {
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
    execve(program, argv, envp);
  }
  const int err = errno;
  (void)!write(report_fd, &err, sizeof err);
  _exit(127);
}

// In the supervising child: until the manager lets the program go, waits for it to end or for the
// word to end it, and then reports its wait status. The program is this process's child, so its
// PID cannot name another process meanwhile.
[[noreturn]] void supervise(pid_t program, int control_fd, int status_fd) {
  const int pidfd = pidfd_open(program, 0);
  if (pidfd < 0) {
    kill(program, SIGKILL);  // a program nobody can watch is not left to run
  } else {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {control_fd, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents == 0) {
      char word = 0;
      if (read(control_fd, &word, 1) == 1 && word == kLetGo) _exit(0);
      end_process(pidfd);
    }
  }
  int status = 0;
  while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  (void)!write(status_fd, &status, sizeof status);
  _exit(0);
}

// In the child: a new session, then the program in a grandchild that this child supervises while
// the manager waits for it. Once let go, the child ends and the program is adopted by init (or a
// subreaper): it never becomes the host's child or zombie.
[[noreturn]] void launch(const char* program, char* const* envp, int null_fd, int log_fd,
                         int report_fd, int control_fd, int status_fd) {
  setsid();
  const pid_t grandchild = fork();
  if (grandchild == 0) exec_program(program, envp, null_fd, log_fd, report_fd);
  const LaunchReport report{grandchild, grandchild < 0 ? errno : 0};
  // The child keeps only its two ends: the report pipe is then held by the program alone (so it
  // ends at the program's exec), and the manager's end of the control channel by the manager alone
  // (so it ends when the manager's process does).
  const unsigned low = static_cast<unsigned>(std::min(control_fd, status_fd));
  const unsigned high = static_cast<unsigned>(std::max(control_fd, status_fd));
  close_range(0, low - 1, 0);
  close_range(low + 1, high - 1, 0);
  close_range(high + 1, ~0U, 0);
  (void)!write(status_fd, &report, sizeof report);
  if (grandchild < 0) _exit(0);
  supervise(grandchild, control_fd, status_fd);
}

// The host's environment for the program, with NOTIFY_SOCKET naming the manager's socket.
std::vector<std::string> program_environment(const std::string& notify_entry) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("NOTIFY_SOCKET=")) continue;
    env.emplace_back(*e);
  }
  env.push_back(notify_entry);
  return env;
}

// The manager's side while the program starts, up to its readiness or end, or the time-out.
Started await_ready(NotifySocket& notify, pid_t pid, int status_fd, int control_fd,
                    std::chrono::milliseconds ready_timeout) {
  Started out;
  const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
  pollfd fds[2] = {{notify.fd(), POLLIN, 0}, {status_fd, POLLIN, 0}};
  bool ready = false;
  while (!ready) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (n < 0 && errno != EINTR) {
      out.err = errno;
      break;
    }
    if (n > 0 && fds[1].revents != 0) break;  // the program ended: its status is waiting
    if (n > 0 && fds[0].revents != 0) ready = notify.ready_from(pid);
  }
  const char word = ready ? kLetGo : kStopIt;
  (void)!send(control_fd, &word, 1, MSG_NOSIGNAL);  // the child may be gone with its program
  out.timed_out = !ready && out.err == 0 && fds[1].revents == 0;
  // After the word the status arrives unless the program was let go (then the pipe just ends);
  // a program that ended at the moment it was let go reports its status all the same.
  int status = 0;
  if (read_exact(status_fd, &status, sizeof status)) {
    out.status = status;
  } else if (ready) {
    out.pid = pid;
  } else if (out.err == 0) {
    out.err = ECHILD;
  }
  return out;
}

}  // namespace

bool is_running(const Record& record) {
  return record.pid > 0 && runs_program(record.pid, record.extension.program);
}

Started start_program(const std::string& program, const std::string& log,
                      std::chrono::milliseconds ready_timeout) {
  Started out;
  NotifySocket notify;
  if (notify.error() != 0) {
    out.err = notify.error();
    return out;
  }
  // Everything the children need is made before fork: after it only async-signal-safe calls.
  const std::vector<std::string> env = program_environment(notify.environment_entry());
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1}, control_pipe[2] = {-1, -1};
  const int null_fd = move_high(open("/dev/null", O_RDWR | O_CLOEXEC));
  const int log_fd = move_high(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  out.err = null_fd < 0 || log_fd < 0 ? errno : 0;
  if (out.err == 0) out.err = make_pipe(report_pipe);
  if (out.err == 0) out.err = make_pipe(status_pipe);
  if (out.err == 0) out.err = make_pipe(control_pipe, true);
  pid_t child = -1;
  if (out.err == 0) {
    child = fork();
    if (child == 0) {
      launch(program.c_str(), envp.data(), null_fd, log_fd, report_pipe[1], control_pipe[0],
             status_pipe[1]);
    }
    if (child < 0) out.err = errno;
  }
  for (int fd : {null_fd, log_fd, report_pipe[1], status_pipe[1], control_pipe[0]}) {
    if (fd >= 0) close(fd);
  }

  if (child > 0) {
    LaunchReport report{-1, ECHILD};
    int exec_err = 0;
    if (!read_exact(status_pipe[0], &report, sizeof report) || report.pid <= 0) {
      out.err = report.err != 0 ? report.err : ECHILD;
    } else if (read_exact(report_pipe[0], &exec_err, sizeof exec_err)) {
      // The report pipe reaches end of file when exec succeeds; otherwise it carries exec's errno.
      out.err = exec_err;
    } else {
      out = await_ready(notify, report.pid, status_pipe[0], control_pipe[1], ready_timeout);
    }
  }
  // The end of the control pipe stops a program that was not let go.
  for (int fd : {report_pipe[0], status_pipe[0], control_pipe[1]}) {
    if (fd >= 0) close(fd);
  }
  if (child > 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return out;
}

void stop(const Record& record) {
  if (record.pid <= 0) return;
  // The pidfd pins the process: once it is checked to run the program, the signal cannot reach
  // another process that reused the PID.
  const int pidfd = pidfd_open(record.pid, 0);
  if (pidfd < 0) return;
  if (runs_program(record.pid, record.extension.program)) end_process(pidfd);
  close(pidfd);
}

}  // namespace kavren::sysext::linux_manager
