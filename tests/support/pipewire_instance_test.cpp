// The private PipeWire fixture itself: it comes up, serves a fake camera, survives a restart
// and leaves nothing running behind it.
#include "pipewire_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "eventually.h"

namespace kavren::test {
namespace {

TEST(PipeWireInstance, ServesFakeCameraAcrossRestartAndCleansUp) {
  std::string root;
  pid_t server = -1, session_manager = -1;
  {
    PipeWireInstance pw;
    ASSERT_TRUE(pw.ok()) << pw.error();
    root = pw.root();
    server = pw.server_pid();
    session_manager = pw.session_manager_pid();
    ASSERT_GT(session_manager, 0);
    ASSERT_TRUE(pw.add_fake_camera("testcam", "testcam0")) << pw.logs();
    EXPECT_TRUE(pw.remove_node("testcam"));
    EXPECT_EQ(pw.tool({"pw-cli", "ls", "Node"}).find("testcam"), std::string::npos);

    pw.stop_server();
    bool ok = true;
    pw.tool({"pw-cli", "info", "0"}, &ok);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(pw.start_server()) << pw.error();
    pw.tool({"pw-cli", "info", "0"}, &ok);
    EXPECT_TRUE(ok);
  }
  // Nothing of the instance is left: no folder, no process (a zombie of the session manager,
  // reparented elsewhere, counts as gone).
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(process_alive(server));
  EXPECT_FALSE(process_alive(session_manager));
}

// The processes whose environment names the instance's runtime folder: all of the instance's.
std::vector<pid_t> processes_of(const std::string& root) {
  const std::string mark = "XDG_RUNTIME_DIR=" + root + "/run";
  std::vector<pid_t> found;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failure)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (text.find(mark + '\0') != std::string::npos && process_alive(pid_t(std::stol(pid)))) {
      found.push_back(pid_t(std::stol(pid)));
    }
  }
  return found;
}

// A test process killed outright runs no destructor: its PipeWire, session manager and bus die
// with it all the same, and the next instance made removes the folders it left.
TEST(PipeWireInstance, AKilledTestProcessTakesItsPipeWireAlong) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(report[0]);
    PipeWireInstance pw;
    const std::string root = pw.ok() ? pw.root() : "";
    const bool sent = write(report[1], root.data(), root.size()) == ssize_t(root.size());
    close(report[1]);
    if (sent) pause();
    _exit(1);
  }
  struct KillAtExit {
    pid_t pid;
    ~KillAtExit() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } kill_at_exit{test};
  close(report[1]);
  std::string root;
  char text[256];
  for (ssize_t n; (n = read(report[0], text, sizeof text)) > 0;) root.append(text, size_t(n));
  close(report[0]);
  ASSERT_FALSE(root.empty()) << "the instance in the test process did not start";
  EXPECT_EQ(processes_of(root).size(), 3u) << "pipewire, wireplumber and dbus-daemon";

  kill(test, SIGKILL);
  ASSERT_EQ(waitpid(test, nullptr, 0), test);
  EXPECT_TRUE(eventually([&] { return processes_of(root).empty(); }));
  EXPECT_TRUE(std::filesystem::exists(root));
  PipeWireInstance next;
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace kavren::test
