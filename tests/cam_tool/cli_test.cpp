// The real kavren_cam binary: dispatch, usage, version, exit codes and the region open failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "frame_region.h"
#include "process.h"

using kavren::test::eventually;
using kavren::test::ProcessOptions;
using kavren::test::run_process;
using kavren::test::unique_shm_name;

namespace {

const std::string kUsage =
    "usage: kavren_cam list | auth | feed <shm> | capture <shm> <id> <w> <h> <fps>\n";

kavren::test::ProcessResult cam(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), KAVREN_CAM_PATH);
  return run_process(args, options);
}

TEST(CamCli, BadCommandLinesPrintUsageAndExit1) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"help"},
      {"LIST"},
      {"lists"},
      {"Version"},
      {"feed"},
      {"capture", "/shm", "id", "1280", "720"},  // six words with the program: no frame rate
      {""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = cam(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CamCli, VersionIgnoresExtraWords) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"version", "x", "y"}}) {
    auto r = cam(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "kavren_cam 1\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CamCli, ClosedStandardOutputDoesNotKillTheTool) {
  ProcessOptions closed;
  closed.stdout_closed = true;
  auto r = cam({"version"}, closed);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(CamCli, CommandsTakeTheirArgumentsAndIgnoreExtraWords) {
  // Both region commands reach the region with the name they were given, extra words ignored.
  const std::string name = unique_shm_name("cli-missing");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"feed", name, "extra"}, {"capture", name, "id", "1280", "720", "30", "extra"}}) {
    SCOPED_TRACE(args[0]);
    auto r = cam(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "[kavren_cam] shm_open(" + name + ") failed: No such file or directory\n");
    EXPECT_EQ(r.out, "");
  }
  auto list = cam({"list", "a", "b"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_NE(list.err, kUsage);
}

// A region the test made, removed at the end.
class CamRegionOpen : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { shm_unlink(name_.c_str()); }

  kavren::test::ProcessResult run_command() {
    if (std::string(GetParam()) == "feed") return cam({"feed", name_});
    return cam({"capture", name_, "id", "640", "480", "30"});
  }

  std::unique_ptr<kavren::host::FrameRegion> make_region() {
    std::string error;
    auto region = kavren::host::FrameRegion::create(name_, 30, error);
    EXPECT_NE(region, nullptr) << error;
    return region;
  }

  std::string name_ = unique_shm_name("cli-open");
};

TEST_P(CamRegionOpen, WrongMagicOrVersionIsRefused) {
  auto region = make_region();
  for (int field : {0, 1}) {
    SCOPED_TRACE(field == 0 ? "magic" : "version");
    auto& h = region->region().header;
    h.magic = field == 0 ? 0x4B52434D : kavren::shm::kMagic;
    h.version = field == 1 ? 2 : kavren::shm::kVersion;
    auto r = run_command();
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "[kavren_cam] shared memory has the wrong header\n");
  }
}

TEST_P(CamRegionOpen, ShortObjectIsRefusedWithBothSizes) {
  const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  auto r = run_command();
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "[kavren_cam] shared memory " + name_ +
                       " is too small: 4096 bytes, needs 66359296\n");
}

INSTANTIATE_TEST_SUITE_P(FeedAndCapture, CamRegionOpen, ::testing::Values("feed", "capture"));

constexpr char kNotEnabled[] = "KAVREN Camera is not enabled yet";

// Without a camera service of other processes the virtual camera is never found: feed keeps
// looking, alive, until the host asks it to stop.
TEST(CamCliNoCameras, FeedKeepsLookingWithAFreshHeartbeatUntilStopped) {
  const std::string name = unique_shm_name("cli-feed");
  const kavren::test::ShmCleanup cleanup(name);
  std::string error;
  auto region = kavren::host::FrameRegion::create(name, 30, error);
  ASSERT_NE(region, nullptr) << error;
  auto running = std::async(std::launch::async, [&] { return cam({"feed", name}); });
  struct StopAtExit {  // a failed assertion must not leave the tool running
    kavren::host::FrameRegion* region;
    ~StopAtExit() { region->request_stop(); }
  } stop{region.get()};

  ASSERT_TRUE(eventually([&] { return region->status().message == kNotEnabled; }));
  EXPECT_EQ(region->status().state, 1);
  const double first = region->status().heartbeat;
  EXPECT_GT(first, 1.6e9);
  ASSERT_TRUE(eventually([&] { return region->status().heartbeat > first; }));
  region->request_stop();
  const auto r = running.get();
  region->remove();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(region->status().state, 1);
  EXPECT_EQ(region->status().message, kNotEnabled);
}

// The tool outlives the process that started it; this test process adopts it as a subreaper. The
// tool removes the region of its host, gone.
TEST(CamCliNoCameras, FeedEndsWith0WhenItsParentIsGone) {
  const std::string name = unique_shm_name("cli-orphan");
  const kavren::test::ShmCleanup cleanup(name);
  std::string error;
  auto region = kavren::host::FrameRegion::create(name, 30, error);
  ASSERT_NE(region, nullptr) << error;
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int tool_pid[2];
  ASSERT_EQ(pipe(tool_pid), 0);

  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    const pid_t tool = fork();
    if (tool == 0) {
      execl(KAVREN_CAM_PATH, KAVREN_CAM_PATH, "feed", name.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const bool sent = write(tool_pid[1], &tool, sizeof tool) == sizeof tool;
    // Leaves once the tool runs its loop (it recorded this process as its parent before).
    const char* message = region->region().header.message;
    for (int i = 0; i < 20'000 && std::strcmp(message, kNotEnabled) != 0; ++i) usleep(1000);
    _exit(sent && std::strcmp(message, kNotEnabled) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  pid_t tool = 0;
  ASSERT_EQ(read(tool_pid[0], &tool, sizeof tool), ssize_t(sizeof tool));
  close(tool_pid[0]);
  close(tool_pid[1]);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const int tool_exit = kavren::test::reap_within_deadline(tool);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  const bool left_behind = region->remove();
  EXPECT_EQ(tool_exit, 0);
  EXPECT_EQ(region->status().state, 1);
  EXPECT_EQ(region->status().message, kNotEnabled);
  EXPECT_FALSE(left_behind);  // nobody else would remove the region of a host that is gone
}

// The host that started the tool ended before the tool ran: the tool starts as an orphan of
// process 1 and ends before its first pass, leaving the first state, no heartbeat and the region
// (it never saw a host go). Where orphans go to a subreaper instead, no process 1 can be made the
// parent and the test is skipped.
TEST(CamCliNoCameras, FeedWhoseParentIsGoneBeforeItStartsEndsAtOnce) {
  const std::string name = unique_shm_name("cli-orphaned");
  const kavren::test::ShmCleanup cleanup(name);
  std::string error;
  auto region = kavren::host::FrameRegion::create(name, 30, error);
  ASSERT_NE(region, nullptr) << error;
  int report[2], go[2];  // orphan to test: its pid, then its parent once orphaned; test to orphan
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);

  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t starter = getpid();
    const pid_t orphan = fork();
    if (orphan == 0) {
      close(go[1]);
      while (getppid() == starter) usleep(1000);
      const pid_t adopter = getppid();
      char c = 0;
      if (write(report[1], &adopter, sizeof adopter) != sizeof adopter || adopter != 1 ||
          read(go[0], &c, 1) != 1) {
        _exit(0);
      }
      execl(KAVREN_CAM_PATH, KAVREN_CAM_PATH, "feed", name.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(write(report[1], &orphan, sizeof orphan) == sizeof orphan ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  close(report[1]);
  close(go[0]);
  pid_t orphan = 0, adopter = 0;
  const bool reported = read(report[0], &orphan, sizeof orphan) == ssize_t(sizeof orphan) &&
                        read(report[0], &adopter, sizeof adopter) == ssize_t(sizeof adopter);
  close(report[0]);
  if (!reported || adopter != 1) {
    close(go[1]);  // an orphan still waiting for the word ends without starting the tool
    region->remove();
    ASSERT_TRUE(reported);
    GTEST_SKIP() << "orphans are adopted by process " << adopter << ", a subreaper";
  }
  // Process 1 reaps the tool: its end is seen through a descriptor taken before it starts.
  const int tool = static_cast<int>(syscall(SYS_pidfd_open, orphan, 0));
  const bool started = tool >= 0 && write(go[1], "g", 1) == 1;
  close(go[1]);
  pollfd ended{tool, POLLIN, 0};
  const bool ended_in_time = started && poll(&ended, 1, 20'000) == 1;
  if (tool >= 0 && !ended_in_time) syscall(SYS_pidfd_send_signal, tool, SIGKILL, nullptr, 0);
  if (tool >= 0) close(tool);
  const bool left_behind = region->remove();
  ASSERT_TRUE(started);
  EXPECT_TRUE(left_behind);
  EXPECT_TRUE(ended_in_time);
  EXPECT_EQ(region->status().state, 1);
  EXPECT_EQ(region->status().message, "looking for KAVREN Camera");
  EXPECT_EQ(region->status().heartbeat, 0.0);
}

}  // namespace
