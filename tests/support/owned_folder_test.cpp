// Owned folders: what a killed test process left (its folder and the programs running from it) is
// swept by the next folder of the same kind; the programs running from a folder end on request.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "eventually.h"
#include "owned_folder.h"
#include "process.h"

namespace fs = std::filesystem;
using kavren::test::ChildProcess;

namespace {

// A copy of sleep in `folder`, started to sleep for a long while.
std::unique_ptr<ChildProcess> sleeper_in(const std::string& folder) {
  const std::string program = folder + "/sleeper";
  std::error_code failed;
  fs::copy_file(kavren::test::find_program("sleep"), program, failed);
  if (failed) return nullptr;
  auto child = ChildProcess::start({program, "600"});
  // Until its exec is done the child still runs the test's own program.
  const std::string exe = child ? "/proc/" + std::to_string(child->pid()) + "/exe" : "";
  const bool runs_copy = child && kavren::test::eventually([&] {
    std::error_code gone;
    return fs::read_symlink(exe, gone) == program;
  });
  return runs_copy ? std::move(child) : nullptr;
}

// A PID that no process has any more.
pid_t ended_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(OwnedFolder, AKilledTestsFolderGoesWithTheProgramsRunningFromIt) {
  std::string abandoned = "/tmp/kavren-sweeptest-" + std::to_string(ended_pid()) + "-XXXXXX";
  ASSERT_NE(mkdtemp(abandoned.data()), nullptr);
  auto left_running = sleeper_in(abandoned);
  ASSERT_TRUE(left_running);
  ASSERT_TRUE(kavren::test::process_alive(left_running->pid()));

  const std::string mine = kavren::test::make_owned_folder("sweeptest");
  ASSERT_FALSE(mine.empty());
  EXPECT_FALSE(kavren::test::process_alive(left_running->pid()));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(mine)) << "a running process's folder stays";
  fs::remove_all(mine);
}

TEST(OwnedFolder, ProgramsRunningFromAFolderEndAndOthersRunOn) {
  const std::string folder = kavren::test::make_owned_folder("endtest");
  ASSERT_FALSE(folder.empty());
  auto inside = sleeper_in(folder);
  auto outside = ChildProcess::start({kavren::test::find_program("sleep"), "600"});
  ASSERT_TRUE(inside && outside);
  kavren::test::end_programs_in(folder);
  EXPECT_FALSE(kavren::test::process_alive(inside->pid()));
  EXPECT_TRUE(kavren::test::process_alive(outside->pid()));
  fs::remove_all(folder);
}

}  // namespace
