// The control socket against callers that hold connections, say nothing, send too much or read
// slowly, come as another user or while the process is out of descriptors, and a second server. The server runs on a loop this test turns itself; no PipeWire
// server is needed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pipewire/pipewire.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control_socket.h"

namespace kavren::audiod {
namespace {

using namespace std::chrono_literals;

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pw_init(nullptr, nullptr);
    loop_ = pw_loop_new(nullptr);
    ASSERT_NE(loop_, nullptr);
    char folder[] = "/tmp/kavren-control-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    pw_loop_enter(loop_);
  }
  void TearDown() override {
    server_.reset();
    for (int fd : clients_) close(fd);
    pw_loop_leave(loop_);
    pw_loop_destroy(loop_);
    std::filesystem::remove_all(folder_);
  }

  // The server, answering "ok REQUEST" unless another handler is given; false (with the reason
  // recorded as a failure) when it cannot be opened.
  [[nodiscard]] bool open(const ControlServer::Limits& limits, ControlServer::Handler handler = echo) {
    std::string error;
    server_ = ControlServer::open(loop_, path(), std::move(handler), &error, limits);
    EXPECT_TRUE(server_) << error;
    return server_ != nullptr;
  }
  static std::string echo(const std::string& request) { return "ok " + request; }
  std::string path() const { return folder_ + "/kavren/audiod.socket"; }

  // A client connected (the server has not necessarily accepted it yet).
  int connect_client() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    path().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    clients_.push_back(fd);
    return fd;
  }

  // Turns the loop until `done` holds; false after 20 s.
  bool serve_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pw_loop_iterate(loop_, 10);
    }
    return true;
  }

  // Whether the server has closed the connection: its end reads as end of file.
  static bool closed_by_server(int fd) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Sends a request line and serves until the answer line is back.
  std::string ask(int fd, const std::string& request) {
    const std::string line = request + "\n";
    EXPECT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
    std::string answer;
    serve_until([&] {
      char buffer[256];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) answer.append(buffer, size_t(n));
      return !answer.empty() && answer.back() == '\n';
    });
    return answer;
  }

  pw_loop* loop_ = nullptr;
  std::string folder_;
  std::unique_ptr<ControlServer> server_;
  std::vector<int> clients_;
};

// Lowers the process's descriptor limit to nothing while it lives: every new descriptor fails
// with EMFILE. The loop and the server made theirs before.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_ = {};
};

TEST_F(ControlSocketTest, AnswersOneRequestPerConnection) {
  ASSERT_TRUE(open({}));
  const int client = connect_client();
  EXPECT_EQ(ask(client, "get - 1 glob clas"), "ok get - 1 glob clas\n");
  EXPECT_TRUE(serve_until([&] { return closed_by_server(client); }));
}

TEST_F(ControlSocketTest, ANewConnectionBeyondTheLimitClosesTheOldest) {
  ControlServer::Limits limits;
  limits.max_connections = 2;
  limits.request_time = 1h;
  ASSERT_TRUE(open(limits));
  const int oldest = connect_client(), second = connect_client(), newest = connect_client();
  ASSERT_TRUE(serve_until([&] { return closed_by_server(oldest); }));
  EXPECT_FALSE(closed_by_server(second));
  EXPECT_EQ(ask(newest, "newest"), "ok newest\n");
  EXPECT_EQ(ask(second, "second"), "ok second\n");
}

TEST_F(ControlSocketTest, ConnectionsWithoutACompleteRequestAreClosedWhenTheirTimeIsUp) {
  ControlServer::Limits limits;
  limits.request_time = 50ms;
  ASSERT_TRUE(open(limits));
  const int silent = connect_client(), unfinished = connect_client();
  ASSERT_EQ(send(unfinished, "get - 1", 7, MSG_NOSIGNAL), 7);
  EXPECT_TRUE(serve_until([&] { return closed_by_server(silent) && closed_by_server(unfinished); }));
}

// Out of descriptors, a pending connection keeps the socket readable; the server must stop
// watching it for the pause instead of failing to accept on every turn of the loop.
TEST_F(ControlSocketTest, OutOfDescriptorsItRestsFromAcceptingInsteadOfSpinning) {
  ControlServer::Limits limits;
  limits.accept_pause = 1h;
  ASSERT_TRUE(open(limits));
  const int client = connect_client();
  testing::internal::CaptureStderr();
  int events_after_failure = 0;
  {
    NoNewDescriptors limit;
    ASSERT_EQ(pw_loop_iterate(loop_, 20'000), 1);  // the pending connection, refused by EMFILE
    for (int i = 0; i < 100; ++i) events_after_failure += pw_loop_iterate(loop_, 0);
  }
  EXPECT_EQ(events_after_failure, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kavren_audiod: control socket: cannot accept a connection (Too many open files); trying again "
            "every 3600000 ms\n");
  EXPECT_FALSE(closed_by_server(client));
}

TEST_F(ControlSocketTest, AfterThePauseAConnectionThatWaitedIsServed) {
  ControlServer::Limits limits;
  limits.accept_pause = 10ms;
  ASSERT_TRUE(open(limits));
  const int client = connect_client();
  testing::internal::CaptureStderr();
  {
    NoNewDescriptors limit;
    ASSERT_EQ(pw_loop_iterate(loop_, 20'000), 1);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ask(client, "waited"), "ok waited\n");
}

// An answer larger than the socket takes at once goes out whole as the caller reads it.
TEST_F(ControlSocketTest, ALargeAnswerIsSentWhole) {
  const std::string large(4 << 20, 'x');
  ASSERT_TRUE(open({}, [&](const std::string&) { return large; }));
  const int client = connect_client();
  ASSERT_EQ(send(client, "get\n", 4, MSG_NOSIGNAL), 4);
  std::string answer;
  EXPECT_TRUE(serve_until([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) answer.append(buffer, size_t(n));
    return n == 0;
  }));
  EXPECT_EQ(answer.size(), large.size() + 1);
  EXPECT_EQ(answer, large + "\n");
}

// A request line of up to 4,096 bytes is answered; a longer one, or one that never ends with a
// line feed before the caller stops sending, is closed unanswered, and the next caller is served.
TEST_F(ControlSocketTest, ALineTooLongOrUnfinishedGetsNoAnswer) {
  ASSERT_TRUE(open({}));
  const std::string longest(4096, 'a');
  const int fits = connect_client();
  EXPECT_EQ(ask(fits, longest), "ok " + longest + "\n");
  struct Case {
    const char* what;
    std::string bytes;
    bool then_end;  // the caller shuts its sending side
  };
  const Case cases[] = {
      {"a line of 4,097 bytes", std::string(4097, 'b') + "\n", false},
      {"8 KiB without a line feed", std::string(8192, 'c'), false},
      {"no line feed before the end", "get - 1 glob clas", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int client = connect_client();
    ASSERT_EQ(send(client, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
    if (c.then_end) shutdown(client, SHUT_WR);
    std::string answer;
    EXPECT_TRUE(serve_until([&] {
      char buffer[256];
      const ssize_t n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) answer.append(buffer, size_t(n));
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }));
    EXPECT_EQ(answer, "");
  }
  EXPECT_EQ(ask(connect_client(), "next"), "ok next\n");
}

// Only the user the daemon runs as is served: another user's connection is closed unanswered.
TEST_F(ControlSocketTest, AnotherUsersConnectionIsClosedUnanswered) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_TRUE(open({}));
  // The folders and the socket let anyone in, so that only the server's own check stands.
  for (const std::string& p : {folder_, folder_ + "/kavren", path()}) ASSERT_EQ(chmod(p.c_str(), 0777), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {  // connects as nobody, sends a request, reports what came back
    close(report[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(3);
    (void)!send(fd, "get - 1 glob clas\n", 18, MSG_NOSIGNAL);
    char buffer[256];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) (void)!write(report[1], buffer, size_t(n));
    _exit(0);
  }
  close(report[1]);
  int status = -1;
  EXPECT_TRUE(serve_until([&] { return waitpid(other, &status, WNOHANG) == other; }));
  if (status == -1) {
    kill(other, SIGKILL);
    waitpid(other, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char buffer[256];
  EXPECT_EQ(read(report[0], buffer, sizeof buffer), 0) << "an answer reached another user";
  close(report[0]);
  EXPECT_EQ(ask(connect_client(), "mine"), "ok mine\n");
}

// A second server at the same path is refused while the first answers, and leaves the first's
// socket in place; a socket left by a server that is gone is taken over.
TEST_F(ControlSocketTest, ASecondServerIsRefusedWhileTheFirstAnswers) {
  ASSERT_TRUE(open({}));
  std::string error;
  EXPECT_EQ(ControlServer::open(loop_, path(), echo, &error), nullptr);
  EXPECT_EQ(error, "another kavren_audiod answers at " + path());
  EXPECT_EQ(ask(connect_client(), "first"), "ok first\n");

  const int left = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
  server_.reset();
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  path().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(left);
  ASSERT_TRUE(open({}));
  EXPECT_EQ(ask(connect_client(), "again"), "ok again\n");
}

}  // namespace
}  // namespace kavren::audiod
