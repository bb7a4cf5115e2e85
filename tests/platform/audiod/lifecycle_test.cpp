// kavren_audiod's life beside its plug-ins and PipeWire: the box released and acquired again, a
// released box across a restart, a daemon killed and started again, bundles that cannot be
// served, the plug-in folders, and the inspector on the same bundle.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "audiod_fixture.h"
#include "eventually.h"

namespace kavren::test {
namespace {

using LifecycleTest = AudiodTest;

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
  EXPECT_TRUE(nodes_become(true));
}

}  // namespace
}  // namespace kavren::test
