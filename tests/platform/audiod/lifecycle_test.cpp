// kavren_audiod's life beside its plug-ins and PipeWire: the box released and acquired again, a
// released box across a restart, a daemon killed and started again, bundles that cannot be
// served, the plug-in folders, and the inspector on the same bundle; a flood of its control
// socket, and an error of its PipeWire connection.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "audiod_fixture.h"
#include "core_error.h"
#include "eventually.h"

namespace kavren::test {
namespace {

using LifecycleTest = AudiodTest;

size_t open_descriptors(pid_t pid) {
  std::error_code failure;
  const std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", failure);
  return failure ? 0 : size_t(std::distance(entries, std::filesystem::directory_iterator()));
}

// A connection to the daemon's control socket that waits for room in its backlog; -1 after 20 s.
int connect_without_a_word() {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string(std::getenv("XDG_RUNTIME_DIR")).append("/kavren/audiod.socket").copy(address.sun_path, sizeof address.sun_path - 1);
  int fd = -1;
  eventually([&] {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    close(fd);
    fd = -1;
    return false;
  });
  return fd;
}

TEST_F(LifecycleTest, ReleasedBoxTakesTheNodesAndStaysReleasedAfterARestart) {
  start_daemon();
  ASSERT_TRUE(nodes_become(true));
  bool ok = false;
  control({"set", "2", "bxon", "0"}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(nodes_become(false));
  control({"set", "2", "bxon", "1"}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(nodes_become(true));

  control({"set", "2", "bxon", "0"}, &ok);
  ASSERT_TRUE(nodes_become(false));
  daemon_->stop();
  EXPECT_EQ(daemon_->exit_code(), 0) << daemon_->err();
  start_daemon();
  EXPECT_EQ(control({"get", "2", "bxon"}), "0");
  EXPECT_FALSE(has_node(kSinkNode));
  control({"set", "2", "bxon", "1"}, &ok);
  EXPECT_TRUE(nodes_become(true));
}

TEST_F(LifecycleTest, KilledDaemonStartedAgainBringsTheNodesBack) {
  start_daemon();
  ASSERT_TRUE(nodes_become(true));
  daemon_->signal(SIGKILL);
  ASSERT_TRUE(daemon_->wait());
  ASSERT_TRUE(nodes_become(false));
  start_daemon();  // over the socket the killed one left behind
  EXPECT_TRUE(nodes_become(true));
  const Audio signal = padded_noise(48000, 2, 0.5);
  const Match match = find_signal(signal, loopback(signal));
  EXPECT_TRUE(match.found);
  EXPECT_EQ(match.mismatches, 0u);
}

TEST_F(LifecycleTest, BundlesThatCannotBeServedAreSkippedWithOneLineEach) {
  const std::string missing = path("missing.driver");
  start_daemon({KAVREN_NO_DRIVER_BUNDLE, KAVREN_FAILING_BUNDLE, missing, KAVREN_AUDIO_BUNDLE});
  EXPECT_TRUE(nodes_become(true));
  const std::string err = daemon_->err();
  for (const std::string bundle : {KAVREN_NO_DRIVER_BUNDLE, KAVREN_FAILING_BUNDLE, missing.c_str()}) {
    const size_t at = err.find("skipping " + bundle + ": ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("skipping " + bundle, at + 1), std::string::npos) << err;
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

TEST_F(LifecycleTest, ServesThePlugInFolderWhileTheInspectorReadsTheSameBundle) {
  const std::string folder = pw_->root() + "/data/kavren/audio-plugins";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(KAVREN_AUDIO_BUNDLE, folder + "/kavren_audio.driver");
  start_daemon({});
  EXPECT_TRUE(nodes_become(true));
  auto inspector = ChildProcess::start({KAVREN_HAL_TOOL, KAVREN_AUDIO_BUNDLE, "tree"});
  ASSERT_TRUE(inspector && inspector->wait());
  EXPECT_EQ(inspector->exit_code(), 0) << inspector->err();
  EXPECT_NE(inspector->out().find("KAVREN 麦克风"), std::string::npos) << inspector->out();
  EXPECT_TRUE(daemon_->running());
  EXPECT_EQ(control({"get", "3", "lnam"}), "\"KAVREN 麦克风\"");
}

// A plug-in folder others can write is not searched: what lies there could be anyone's.
TEST_F(LifecycleTest, APlugInFolderOthersCanWriteIsSkippedWithItsLine) {
  const std::string folder = pw_->root() + "/data/kavren/audio-plugins";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(KAVREN_AUDIO_BUNDLE, folder + "/kavren_audio.driver");
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  daemon_ = ChildProcess::start({KAVREN_AUDIOD});
  ASSERT_TRUE(daemon_ && daemon_->wait());
  EXPECT_EQ(daemon_->exit_code(), 1);
  EXPECT_EQ(daemon_->err(), "kavren_audiod: skipping folder " + folder + ": refused: " + folder +
                                " is writable by others\nkavren_audiod: no plug-in to serve\n");
}

// As systemd starts it (Type=notify): READY=1 once the nodes are published.
TEST_F(LifecycleTest, TellsTheServiceManagerWhenItServes) {
  const std::string socket_path = path("notify.socket");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  daemon_ = ChildProcess::start({KAVREN_AUDIOD, KAVREN_AUDIO_BUNDLE}, {"NOTIFY_SOCKET=" + socket_path});
  ASSERT_TRUE(daemon_);
  timeval limit = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char message[64] = {};
  const ssize_t size = recv(fd, message, sizeof message - 1, 0);
  close(fd);
  EXPECT_EQ(std::string(message, size > 0 ? size_t(size) : 0), "READY=1");
  // Told once the server has the nodes: a program started next finds the microphone at once.
  EXPECT_TRUE(has_node(kSinkNode));
  EXPECT_TRUE(has_node(kSourceNode));
}

// Callers holding connections that never speak cost the daemon no more than a few descriptors:
// it keeps its nodes and answers the next request.
TEST_F(LifecycleTest, AFloodOfSilentControlConnectionsLeavesItServing) {
  constexpr size_t kFlood = 1000;
  rlimit limit = {};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, kFlood + 256));
  setrlimit(RLIMIT_NOFILE, &limit);
  start_daemon();
  ASSERT_TRUE(nodes_become(true));
  const size_t before = open_descriptors(daemon_->pid());
  std::vector<int> flood;
  for (size_t i = 0; i < kFlood; ++i) {
    const int fd = connect_without_a_word();
    if (fd < 0) break;
    flood.push_back(fd);
  }
  EXPECT_EQ(flood.size(), kFlood);
  // Accepted after every connection of the flood: by now the daemon has taken them all in.
  EXPECT_EQ(control({"get", "3", "lnam"}), "\"KAVREN 麦克风\"");
  EXPECT_LE(open_descriptors(daemon_->pid()), before + 16);
  size_t closed = 0;
  for (int fd : flood) {
    char c;
    if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
    close(fd);
  }
  EXPECT_GE(closed, kFlood - 16);
  EXPECT_TRUE(has_node(kSinkNode));
  EXPECT_TRUE(has_node(kSourceNode));
  EXPECT_TRUE(daemon_->running());
}

// Any error the server reports on the daemon's connection ends it with an error, so that its
// service manager starts it again; it never stays on without its nodes.
TEST_F(LifecycleTest, AnErrorOfItsPipeWireConnectionEndsItWithAnError) {
  start_daemon();
  ASSERT_TRUE(nodes_become(true));
  ASSERT_TRUE(send_core_error(daemon_->pid(), -EPROTO));
  ASSERT_TRUE(daemon_->wait());
  EXPECT_EQ(daemon_->exit_code(), 1);
  EXPECT_NE(daemon_->err().find("kavren_audiod: PipeWire: error sent by a test (Protocol error)\n"), std::string::npos)
      << daemon_->err();
  EXPECT_TRUE(nodes_become(false));
}

}  // namespace
}  // namespace kavren::test
