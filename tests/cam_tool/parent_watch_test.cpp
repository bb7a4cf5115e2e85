// The parent-gone test holds when the orphan goes to a subreaper rather than to process 1.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "parent_watch.h"

namespace {

TEST(ParentWatch, OrphanAdoptedByASubreaperSeesItsParentGone) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // this test process adopts the orphan
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);

  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t tool = fork();
    if (tool == 0) {
      remember_parent();
      const bool gone_while_parent_lives = parent_gone();
      char c = 0;
      if (write(ready[1], &c, 1) != 1) _exit(10);
      if (read(release[0], &c, 1) != 1) _exit(11);  // the middle process has ended by now
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!parent_gone()) {
        if (std::chrono::steady_clock::now() > deadline) _exit(12);
      }
      _exit(gone_while_parent_lives ? 13 : 0);
    }
    char c;
    _exit(read(ready[0], &c, 1) == 1 ? 0 : 1);  // end once the tool has recorded its parent
  }
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  char c = 0;
  ASSERT_EQ(write(release[1], &c, 1), 1);

  const pid_t tool = wait(&status);  // the orphan is ours now
  ASSERT_GT(tool, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
