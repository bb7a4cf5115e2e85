// A host's tool process: started or refused with the reason, its exit code or signal, standard
// input of its own, stopped when the host lets go of it, and a tool that ends before its first
// heartbeat. (Stopping through the region is tested with the real tool.)
#include "tool_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "eventually.h"
#include "process.h"

namespace kavren::host {
namespace {

std::unique_ptr<ToolProcess> shell(const std::string& script) {
  std::string error;
  auto tool = ToolProcess::start("/bin/sh", {"-c", script}, error);
  EXPECT_NE(tool, nullptr) << error;
  return tool;
}

TEST(ToolProcess, AToolThatCannotStartSaysWhy) {
  std::string error;
  EXPECT_EQ(ToolProcess::start("/nonexistent/kavren_cam", {"feed"}, error), nullptr);
  EXPECT_EQ(error, "cannot start /nonexistent/kavren_cam: No such file or directory");
}

TEST(ToolProcess, ItsExitCodeOrSignal) {
  const struct {
    const char* script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto tool = shell(c.script);
    ASSERT_TRUE(tool);
    ASSERT_TRUE(test::eventually([&] { return !tool->running(); }));
    EXPECT_EQ(tool->exit_code(), c.code);
  }
}

// The host's standard input may be a pipe of frames that stays open: the tool reads /dev/null.
TEST(ToolProcess, ReadsNothingOfTheHostsStandardInput) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the tool gets the read end as its standard input, if at all
  const int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  auto tool = shell("cat");
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_TRUE(tool);
  EXPECT_TRUE(test::eventually([&] { return !tool->running(); })) << "cat reads the host's pipe";
  EXPECT_EQ(tool->exit_code(), 0);
  close(fds[0]);
  close(fds[1]);
}

TEST(ToolProcess, ARunningToolEndsWithItsHost) {
  const std::string pid_file = ::testing::TempDir() + "tool_process_test_" + std::to_string(getpid());
  auto tool = shell("echo $$ > " + pid_file + "; exec sleep 600");
  ASSERT_TRUE(tool);
  pid_t pid = 0;
  ASSERT_TRUE(test::eventually([&] { return (std::ifstream(pid_file) >> pid) && pid > 0; }));
  std::remove(pid_file.c_str());
  ASSERT_TRUE(test::process_alive(pid));
  tool.reset();
  EXPECT_FALSE(test::process_alive(pid));
}

TEST(ToolProcess, AToolThatEndsBeforeItsFirstHeartbeatIsNotAlive) {
  std::string error;
  const std::string name = test::unique_shm_name("tool-process");
  const test::ShmCleanup cleanup(name);
  auto region = FrameRegion::create(name, 30, error);
  ASSERT_NE(region, nullptr) << error;
  auto tool = shell("exit 7");
  ASSERT_TRUE(tool);
  EXPECT_FALSE(tool->wait_until_alive(*region, 60));  // returns when the tool has ended
  EXPECT_EQ(tool->exit_code(), 7);
}

}  // namespace
}  // namespace kavren::host
