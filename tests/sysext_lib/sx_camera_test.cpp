// The shipped libkavren_sysext activating the built camera extension, installed into a temporary
// XDG root, through the Linux manager, with a private PipeWire for the camera to appear on. Every test stops the extension it started.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kavren/sysext/linux_extensions.h"
#include "kavren_ids.h"
#include "kavren_sysext.h"
#include "pipewire_instance.h"
#include "sysext_temp_root.h"

extern "C" {
// Defined in sx_host_example.c: it calls sx_activate, then reads sx_state every 20 ms while the
// state is 1. A return of 1 therefore means the time ran out, and err and msg hold what the last
// read gave.
int32_t host_activate(const char* bundle_id, int timeout_ms, int64_t* err, char* msg, int32_t size);
// Polls in the same way after sx_query, for as long as sx_props returns a negative number, so a
// negative return means no answer came within timeout_ms.
int32_t host_query(const char* bundle_id, int timeout_ms, int32_t* enabled, char* ver, int32_t size);
}

namespace fs = std::filesystem;
namespace lm = kavren::sysext::linux_manager;

namespace {

constexpr int kAnswerTimeoutMs = 30000;
const char* const kId = kavren::kCameraExtensionBundleId;

class SysextCamera : public ::testing::Test {
 protected:
  // PipeWire is checked first because the extension needs a server to publish on. Each ASSERT ends
  // the set-up, and the test body is then skipped.
  void SetUp() override {
    ASSERT_TRUE(pipewire_.ok()) << pipewire_.error();
    ASSERT_STRNE(KAVREN_CAMERA_EXTENSION_DIR, "")
        << "camera_extension/CMakeLists.txt calls kavren_install_extension for the program";
    const std::string folder = root_.install(KAVREN_CAMERA_EXTENSION_DIR, kId);
    const auto staged = lm::read_extension_folder(folder, kId);
    ASSERT_TRUE(staged) << "the camera extension's identity file";
    // A missing version becomes an empty string here; the query test rejects that, so it cannot
    // pass by comparing two empty versions.
    version_ = staged->bundle_version.value_or("");
  }

  struct Activation {
    int32_t state;
    int64_t err;
    std::string msg;
  };
  static Activation activate() {
    // The error starts at -1, so the 0 a test expects has to be written by the call.
    Activation a{0, -1, {}};
    char msg[512];
    a.state = host_activate(kId, kAnswerTimeoutMs, &a.err, msg, sizeof msg);
    a.msg = msg;
    return a;
  }

  // Waits (up to a generous deadline) until the extension's log holds the text.
  static bool log_shows(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // The log is opened afresh on each pass: a file that does not exist yet reads as empty text
      // and is tried again 10 ms later.
      std::ifstream log(lm::log_path(kId));
      const std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      if (all.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The extension publishes its camera on PipeWire and says it is ready only then.
  kavren::test::PipeWireInstance pipewire_;
  // Declared after pipewire_ and so destroyed before it: the extension is stopped while its
  // PipeWire server still runs.
  kavren::test::SysextTempRoot root_;
  std::string version_;
};

}  // namespace

TEST_F(SysextCamera, ActivationStartsTheExtension) {
  const Activation a = activate();
  EXPECT_EQ(a.state, 3);
  EXPECT_EQ(a.err, 0);
  EXPECT_EQ(a.msg, "active");

  const auto record = lm::read_record(kId);
  ASSERT_TRUE(record);
  EXPECT_TRUE(lm::is_running(*record));
  // The link in /proc names the program the recorded pid really runs, so a stale record whose pid
  // now belongs to another program fails here.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(record->pid) + "/exe").filename(),
            "kavren_camera_extension");
  EXPECT_TRUE(log_shows("KAVREN Camera extension starting")) << "the extension's own start-up line";
}

TEST_F(SysextCamera, SecondActivationOfTheSameVersionKeepsItActive) {
  ASSERT_EQ(activate().state, 3);
  // Kept to tell a running extension left alone from one that was stopped and started again, which
  // would have another pid.
  const pid_t first = lm::read_record(kId)->pid;

  const Activation again = activate();
  EXPECT_EQ(again.state, 3);
  EXPECT_EQ(again.err, 0);
  EXPECT_EQ(again.msg, "active (same version already installed)");
  const auto record = lm::read_record(kId);
  EXPECT_EQ(record->pid, first) << "the running extension was kept";
  EXPECT_TRUE(lm::is_running(*record));
}

TEST_F(SysextCamera, QueryReportsItInstalledAndEnabledWithItsVersion) {
  int32_t enabled = -1;
  char ver[64] = "untouched";
  EXPECT_EQ(host_query(kId, kAnswerTimeoutMs, &enabled, ver, sizeof ver), 0) << "not yet installed";

  ASSERT_EQ(activate().state, 3);
  EXPECT_EQ(host_query(kId, kAnswerTimeoutMs, &enabled, ver, sizeof ver), 1);
  EXPECT_EQ(enabled, 1);
  EXPECT_FALSE(version_.empty());
  EXPECT_EQ(ver, version_);
  int32_t awaiting = -1;
  // Reads the answer host_query has already waited for, without a new query; null is passed for
  // the outputs not wanted here.
  sx_props(nullptr, &awaiting, nullptr, 0);
  EXPECT_EQ(awaiting, 0);
}
