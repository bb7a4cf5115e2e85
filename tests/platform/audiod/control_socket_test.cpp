// The control socket against callers that hold connections, say nothing, or come while the
// process is out of descriptors. The server runs on a loop this test turns itself; no PipeWire
// server is needed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pipewire/pipewire.h>

#include <cerrno>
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

  void open(const ControlServer::Limits& limits) {
    std::string error;
    server_ = ControlServer::open(
        loop_, folder_ + "/kavren/audiod.socket", [](const std::string& request) { return "ok " + request; }, &error,
        limits);
    ASSERT_TRUE(server_) << error;
  }

  // A client connected (the server has not necessarily accepted it yet).
  int connect_client() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    (folder_ + "/kavren/audiod.socket").copy(address.sun_path, sizeof address.sun_path - 1);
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
  open({});
  const int client = connect_client();
  EXPECT_EQ(ask(client, "get - 1 glob clas"), "ok get - 1 glob clas\n");
  EXPECT_TRUE(serve_until([&] { return closed_by_server(client); }));
}

TEST_F(ControlSocketTest, ANewConnectionBeyondTheLimitClosesTheOldest) {
  ControlServer::Limits limits;
  limits.max_connections = 2;
  limits.request_time = 1h;
  open(limits);
  const int oldest = connect_client(), second = connect_client(), newest = connect_client();
  ASSERT_TRUE(serve_until([&] { return closed_by_server(oldest); }));
  EXPECT_FALSE(closed_by_server(second));
  EXPECT_EQ(ask(newest, "newest"), "ok newest\n");
  EXPECT_EQ(ask(second, "second"), "ok second\n");
}

TEST_F(ControlSocketTest, ConnectionsWithoutACompleteRequestAreClosedWhenTheirTimeIsUp) {
  ControlServer::Limits limits;
  limits.request_time = 50ms;
  open(limits);
  const int silent = connect_client(), unfinished = connect_client();
  ASSERT_EQ(send(unfinished, "get - 1", 7, MSG_NOSIGNAL), 7);
  EXPECT_TRUE(serve_until([&] { return closed_by_server(silent) && closed_by_server(unfinished); }));
}

// Out of descriptors, a pending connection keeps the socket readable; the server must stop
// watching it for the pause instead of failing to accept on every turn of the loop.
TEST_F(ControlSocketTest, OutOfDescriptorsItRestsFromAcceptingInsteadOfSpinning) {
  ControlServer::Limits limits;
  limits.accept_pause = 1h;
  open(limits);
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
  open(limits);
  const int client = connect_client();
  testing::internal::CaptureStderr();
  {
    NoNewDescriptors limit;
    ASSERT_EQ(pw_loop_iterate(loop_, 20'000), 1);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ask(client, "waited"), "ok waited\n");
}

}  // namespace
}  // namespace kavren::audiod
