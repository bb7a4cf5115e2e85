// The private PipeWire fixture itself: it comes up, serves a fake camera, survives a restart
// and leaves nothing running behind it.
#include "pipewire_instance.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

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

}  // namespace
}  // namespace kavren::test
