// kavren_audiod's life beside its plug-ins and PipeWire: the box released and acquired again, a
// released box across a restart, a daemon killed and started again, bundles that cannot be
// served, the plug-in folders, and the inspector on the same bundle; a flood of its control
// socket, a second daemon, the requests it refuses; an error of its PipeWire connection, and the
// server going away.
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
#include "owned_folder.h"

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
  ASSERT_TRUE(start_daemon());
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
  ASSERT_TRUE(start_daemon());
  EXPECT_EQ(control({"get", "2", "bxon"}), "0");
  EXPECT_FALSE(has_node(kSinkNode));
  control({"set", "2", "bxon", "1"}, &ok);
  EXPECT_TRUE(nodes_become(true));
}

TEST_F(LifecycleTest, KilledDaemonStartedAgainBringsTheNodesBack) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(nodes_become(true));
  daemon_->signal(SIGKILL);
  ASSERT_TRUE(daemon_->wait());
  ASSERT_TRUE(nodes_become(false));
  ASSERT_TRUE(start_daemon());  // over the socket the killed one left behind
  EXPECT_TRUE(nodes_become(true));
  const Audio signal = padded_noise(48000, 2, 0.5);
  const Match match = find_signal(signal, loopback(signal));
  EXPECT_TRUE(match.found);
  EXPECT_EQ(match.mismatches, 0u);
}

TEST_F(LifecycleTest, BundlesThatCannotBeServedAreSkippedWithOneLineEach) {
  const std::string missing = path("missing.driver");
  ASSERT_TRUE(start_daemon({KAVREN_NO_DRIVER_BUNDLE, KAVREN_FAILING_BUNDLE, missing, KAVREN_AUDIO_BUNDLE}));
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
  ASSERT_TRUE(start_daemon({}));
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
  ASSERT_TRUE(start_daemon());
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
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(nodes_become(true));
  ASSERT_TRUE(send_core_error(daemon_->pid(), -EPROTO));
  ASSERT_TRUE(daemon_->wait());
  EXPECT_EQ(daemon_->exit_code(), 1);
  EXPECT_NE(daemon_->err().find("kavren_audiod: PipeWire: error sent by a test (Protocol error)\n"), std::string::npos)
      << daemon_->err();
  EXPECT_TRUE(nodes_become(false));
}

// The server going away ends the daemon with an error, as any error of its connection does.
TEST_F(LifecycleTest, LosingTheServerEndsItWithAnError) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(nodes_become(true));
  pw_->stop_server();
  ASSERT_TRUE(daemon_->wait());
  EXPECT_EQ(daemon_->exit_code(), 1);
  EXPECT_NE(daemon_->err().find("kavren_audiod: PipeWire: "), std::string::npos) << daemon_->err();
}

// A second daemon finds the first answering on the control socket: it serves its plug-in without
// a socket of its own, and ending it leaves the first one's socket answering.
TEST_F(LifecycleTest, ASecondDaemonServesWithoutTheSocketAndLeavesTheFirstOnesInPlace) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(nodes_become(true));
  auto second = ChildProcess::start({KAVREN_AUDIOD, KAVREN_AUDIO_BUNDLE});
  ASSERT_TRUE(second);
  const std::string refused = "kavren_audiod: no control socket: another kavren_audiod answers at " +
                              std::string(std::getenv("XDG_RUNTIME_DIR")) + "/kavren/audiod.socket\n";
  ASSERT_TRUE(eventually([&] { return second->err().find(refused) != std::string::npos || !second->running(); }))
      << second->err();
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> names = node_names();
    return std::count(names.begin(), names.end(), kSinkNode) == 2 || !second->running();
  })) << second->err();
  EXPECT_TRUE(second->running()) << second->err();
  second->stop();
  EXPECT_EQ(second->exit_code(), 0) << second->err();
  EXPECT_EQ(control({"get", "3", "lnam"}), "\"KAVREN 麦克风\"");
}

// kavren_audiod get|set as a user runs it: the daemon's answer, or why there is none, on standard
// error with exit code 1.
struct Refusal {
  std::vector<std::string> args;
  std::string error;  // after "kavren_audiod: "
};

TEST_F(LifecycleTest, EveryRefusedRequestIsSaidWithExit1) {
  ASSERT_TRUE(start_daemon());
  const Refusal cases[] = {
      {{"get", "99", "lnam"}, "error status '!obj'"},
      {{"get", "3", "zzzz"}, "error status 'who?'"},
      {{"get", "1", "uidd"}, "error status '!siz'"},  // it needs a qualifier, which requests never carry
      {{"get", "xyzzy", "lnam"}, "error bad request"},
      {{"get", "--scope", "toolong", "3", "lnam"}, "error bad request"},
      {{"set", "3", "nsrt", ""}, "error bad request"},
      {{"get", "--bundle", "no.such.bundle", "3", "lnam"}, "error no such plug-in: no.such.bundle"},
      {{"set", "3", "zzzz", "1"}, "error unknown selector"},
      {{"set", "2", "bxon", "lots!"}, "error not a number or code: lots!"},
      {{"set", "3", "nsrt", "fast"}, "error not a number: fast"},
      {{"set", "2", "lnam", "\xff\xfe"}, "error not UTF-8"},
      {{"set", "4", "sfmt", "1"}, "error values of this kind cannot be set here"},
      {{"set", "3", "lnam", "Renamed"}, "error status 'who?'"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {KAVREN_AUDIOD};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto command = ChildProcess::start(argv);
    ASSERT_TRUE(command && command->wait());
    EXPECT_EQ(command->exit_code(), 1);
    EXPECT_EQ(command->err(), "kavren_audiod: " + c.error + "\n");
    EXPECT_EQ(command->out(), "");
  }
  EXPECT_TRUE(daemon_->running());
  EXPECT_EQ(control({"get", "3", "lnam"}), "\"KAVREN 麦克风\"");
}

// Without a daemon, or with a wrong command line, the command says so: exit 1 and 2.
TEST(AudiodCommand, WithoutADaemonOrWithAWrongCommandLineItSaysSo) {
  const std::string runtime = make_owned_folder("audiod-command");
  ASSERT_FALSE(runtime.empty());
  const std::string socket = runtime + "/kavren/audiod.socket";
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string error;
  } cases[] = {
      {{"get", "3", "lnam"}, 1, "kavren_audiod: no daemon answers at " + socket + "\n"},
      {{"set", "2", "bxon", "0"}, 1, "kavren_audiod: no daemon answers at " + socket + "\n"},
      {{"get", "3"}, 2, "kavren_audiod: get takes OBJECT SELECTOR\n"},
      {{"set", "2", "bxon"}, 2, "kavren_audiod: set takes OBJECT SELECTOR VALUE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {KAVREN_AUDIOD};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto command = ChildProcess::start(argv, {"XDG_RUNTIME_DIR=" + runtime});
    ASSERT_TRUE(command && command->wait());
    EXPECT_EQ(command->exit_code(), c.exit_code);
    EXPECT_EQ(command->err(), c.error);
  }
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace kavren::test
