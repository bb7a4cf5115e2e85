// The real kavren_cam binary: dispatch, usage, version, exit codes and the region open failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_region.h"
#include "process.h"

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

TEST(CamCli, UsageLineIsExactlyThe78Bytes) { EXPECT_EQ(kUsage.size(), 78u); }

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

// The shipped program on a machine without cameras and without a camera permission prompt.
TEST(CamCliNoCameras, ListAndAuthReportNoCamerasAndAccess) {
  auto list = cam({"list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, R"({"auth":"authorized","cams":[],"kavren":false,"ok":1})" "\n");
  EXPECT_EQ(list.err, "");
  auto auth = cam({"auth", "extra"});
  EXPECT_EQ(auth.exit_code, 0);
  EXPECT_EQ(auth.out, R"({"auth":"authorized","ok":1})" "\n");
}

TEST(CamCliNoCameras, CaptureOfAnyIdFindsNoCamera) {
  const std::string name = unique_shm_name("cli-capture");
  std::string error;
  auto region = kavren::host::FrameRegion::create(name, 30, error);
  ASSERT_NE(region, nullptr) << error;
  auto r = cam({"capture", name, "usb-0000:00:14.0-1", "1280", "720", "30"});
  region->remove();
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(r.err, "[kavren_cam] camera usb-0000:00:14.0-1 not found\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(region->status().state, 3);
  EXPECT_EQ(region->status().message, "camera not found");
  EXPECT_GT(region->status().heartbeat, 1.6e9);  // wall-clock seconds since 1970
}

}  // namespace
