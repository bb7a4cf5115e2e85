// When the tool removes the region it serves: only once the host that started it has ended
// without asking it to stop, and only the object it opened, not one made under the same name
// since.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "frame_region.h"
#include "parent_watch.h"
#include "process.h"
#include "shm.h"

namespace {

// The inode of the object under that name, 0 when there is none.
ino_t object_inode(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return 0;
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return st.st_ino;
}

enum class Before { kNothing, kStopRequested, kReplaced };

// The tool's side in a process whose parent (a middle process) ends first, as a killed host does:
// it opens the region, waits until its parent has gone, does what `before` says and then what a
// command does at its end. This test process adopts it as a subreaper. The tool's exit status.
int tool_outliving_its_host(const std::string& name, Before before) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return -1;
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t tool = fork();
    if (tool == 0) {
      remember_parent();
      char c = 0;
      if (!open_shm(name.c_str()) || write(ready[1], &c, 1) != 1) _exit(10);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!parent_left()) {
        if (std::chrono::steady_clock::now() > deadline) _exit(11);
        usleep(1000);
      }
      if (before == Before::kStopRequested) g_shm->header.flags |= kavren::shm::kFlagStopRequest;
      std::string error;
      if (before == Before::kReplaced && (shm_unlink(name.c_str()) != 0 || !kavren::host::FrameRegion::create(name, 30, error))) {
        _exit(12);
      }
      remove_shm_of_gone_host();
      _exit(0);
    }
    char c;
    _exit(read(ready[0], &c, 1) == 1 ? 0 : 1);  // ends once the tool has opened the region
  }
  int status = 0;
  waitpid(middle, &status, 0);
  const bool tool_ended = wait(&status) > 0;  // the orphan is ours now
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  close(ready[0]);
  close(ready[1]);
  return tool_ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RegionRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(kavren::host::FrameRegion::create(name_, 30, error)) << error;
    inode_ = object_inode(name_);
  }
  void TearDown() override { shm_unlink(name_.c_str()); }

  std::string name_ = kavren::test::unique_shm_name("removal");
  ino_t inode_ = 0;
};

TEST_F(RegionRemoval, AHostGoneWithoutAStopRequestLeavesItsRegionToTheTool) {
  ASSERT_EQ(tool_outliving_its_host(name_, Before::kNothing), 0);
  EXPECT_EQ(object_inode(name_), 0u);
}

TEST_F(RegionRemoval, AHostThatAskedToStopKeepsItsRegion) {
  ASSERT_EQ(tool_outliving_its_host(name_, Before::kStopRequested), 0);
  EXPECT_EQ(object_inode(name_), inode_);
}

TEST_F(RegionRemoval, AnObjectMadeUnderTheSameNameSinceIsNotTheTools) {
  ASSERT_EQ(tool_outliving_its_host(name_, Before::kReplaced), 0);
  EXPECT_NE(object_inode(name_), 0u);
  EXPECT_NE(object_inode(name_), inode_);
}

TEST_F(RegionRemoval, NothingIsRemovedWhileTheHostIsThere) {
  remember_parent();
  ASSERT_TRUE(open_shm(name_.c_str()));
  remove_shm_of_gone_host();
  munmap(g_shm, kavren::shm::kRegionSize);
  g_shm = nullptr;
  EXPECT_EQ(object_inode(name_), inode_);
}

}  // namespace
