// kavren_publish, a host, with the real kavren_cam feed and no camera service: killed with
// SIGKILL it leaves no region behind (its tool removes it), so a host started again under the
// same name runs; two hosts with the default names run side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "eventually.h"
#include "frame_region.h"

namespace kavren::test {
namespace {

std::unique_ptr<ChildProcess> start_publisher(std::vector<std::string> args) {
  args.insert(args.begin(), {KAVREN_PUBLISH_PATH, "--cam", KAVREN_CAM_PATH, "--size", "64x48"});
  return ChildProcess::start(args);
}

// The region a publisher said it publishes in ("publishing ... in NAME to ..."), once it has said so.
std::string region_of(const ChildProcess& publisher) {
  const std::string out = publisher.out();
  const size_t start = out.find(" in /");
  const size_t end = start == std::string::npos ? start : out.find(" to ", start);
  return end == std::string::npos ? "" : out.substr(start + 4, end - start - 4);
}

// The process whose parent is `parent`, or -1.
pid_t child_of(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t end = text.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + end + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      return std::atoi(entry.path().filename().c_str());
    }
  }
  return -1;
}

bool region_exists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(Publish, AKilledHostLeavesNoRegionAndStartsAgainUnderTheSameName) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the tool left by the host comes to this process
  auto host = start_publisher({});
  std::string name;
  ASSERT_TRUE(eventually([&] { return !(name = region_of(*host)).empty(); })) << host->err();
  std::string error;
  auto region = host::FrameRegion::attach(name, error);
  ASSERT_TRUE(region) << error;
  ASSERT_TRUE(eventually([&] { return region->status().message == "KAVREN Camera is not enabled yet"; }));
  const pid_t tool = child_of(host->pid());
  ASSERT_GT(tool, 0);

  host->signal(SIGKILL);
  ASSERT_TRUE(host->wait());
  const int tool_exit = reap_within_deadline(tool);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  const bool left_behind = region_exists(name);
  if (left_behind) shm_unlink(name.c_str());
  EXPECT_EQ(tool_exit, 0);
  EXPECT_FALSE(left_behind);

  auto again = start_publisher({"--name", name, "--seconds", "1"});
  ASSERT_TRUE(again->wait());
  EXPECT_EQ(again->exit_code(), 0) << again->err();
  EXPECT_EQ(region_of(*again), name);
  EXPECT_FALSE(region_exists(name));
}

TEST(Publish, TwoHostsWithTheDefaultNamesRunSideBySide) {
  auto first = start_publisher({"--seconds", "2"});
  auto second = start_publisher({"--seconds", "2"});
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(second->wait());
  EXPECT_EQ(first->exit_code(), 0) << first->err();
  EXPECT_EQ(second->exit_code(), 0) << second->err();
  for (const ChildProcess* host : {first.get(), second.get()}) {
    const std::string name = region_of(*host);
    EXPECT_EQ(name.size(), std::string("/kavren-publish-").size() + 16) << host->out();
    EXPECT_EQ(name.rfind("/kavren-publish-", 0), 0u) << host->out();
  }
  EXPECT_NE(region_of(*first), region_of(*second));
}

}  // namespace
}  // namespace kavren::test
