// The shipped kavren_cam against a private PipeWire server: the cameras it lists, and the frames
// of real camera nodes (test cameras of chosen formats, processes of their own) as the host reads
// them from the region, converted to BGRA; unplugging, and cameras that misbehave. Where a camera
// only has to be listed, PipeWire's video test source stands in: a node the server itself makes,
// as a session manager publishes a real camera. It never streams here, since under load it stops
// for good once it runs out of buffers.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "core_error.h"
#include "eventually.h"
#include "frame_region.h"
#include "kavren_ids.h"
#include "pipewire_instance.h"
#include "process.h"
#include "test_pattern.h"

namespace {

using kavren::test::ChildProcess;
using kavren::test::eventually;

class PipeWireCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pw_.ok()) << pw_.error();
    std::string error;
    region_ = kavren::host::FrameRegion::create(name_, 30, error);
    ASSERT_NE(region_, nullptr) << error;
  }
  void TearDown() override {
    if (region_) region_->remove();
  }

  static kavren::test::ProcessResult cam(std::vector<std::string> args) {
    args.insert(args.begin(), KAVREN_CAM_PATH);
    return kavren::test::run_process(args);
  }
  static bool listed(const std::string& text) { return cam({"list"}).out.find(text) != std::string::npos; }

  // A test camera (see test_camera.cpp) in one of its modes, once kavren_cam lists it; null (a
  // failure recorded) when it is not listed.
  std::unique_ptr<ChildProcess> test_camera(const std::string& node, const std::string& format,
                                            const std::string& mode = "") {
    std::vector<std::string> argv{KAVREN_TEST_CAMERA_PATH, node, "Test " + format, format, "640", "480", "30"};
    if (!mode.empty()) argv.push_back(mode);
    auto camera = ChildProcess::start(argv);
    const bool found = camera && eventually([&] { return listed("\"id\":\"" + node + "\""); });
    EXPECT_TRUE(found) << (camera ? camera->err() : "");
    return found ? std::move(camera) : nullptr;
  }
  std::unique_ptr<ChildProcess> capture(const std::string& id, const std::string& fps = "30") {
    return ChildProcess::start({KAVREN_CAM_PATH, "capture", name_, id, "640", "480", fps});
  }

  // Waits for the next intact frame of the region; true with its pixels (packed rows).
  bool next_frame(std::vector<uint8_t>& pixels, int32_t& w, int32_t& h) {
    return eventually([&] {
      const auto frame = region_->poll();
      if (!frame || !frame->valid) return false;
      w = frame->width;
      h = frame->height;
      pixels.resize(size_t(w) * h * 4);
      return region_->copy(*frame, pixels.data(), size_t(w) * 4);
    });
  }
  // Frames of 640x480 showing the bars within `tolerance`, and `frames` growing. Its fatal failures
  // end only itself: callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void expect_bars(int tolerance) {
    std::vector<uint8_t> pixels;
    int32_t w = 0, h = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(next_frame(pixels, w, h));
      ASSERT_EQ(w, 640);
      ASSERT_EQ(h, 480);
      EXPECT_TRUE(kavren::test::shows_bars(pixels.data(), w, h, size_t(w) * 4, tolerance));
    }
    const uint32_t frames = region_->status().frames;
    EXPECT_TRUE(eventually([&] { return region_->status().frames >= frames + 10; })) << pw_.logs();
  }
  void stop_and_expect_exit0(ChildProcess& tool) {
    region_->request_stop();
    ASSERT_TRUE(tool.wait());
    EXPECT_EQ(tool.exit_code(), 0) << tool.err();
  }
  // Ready for the next capture of a table: no stop request, no state, the last frame consumed.
  void reuse_region() {
    region_->region().header.flags = 0;
    region_->region().header.state = -1;
    (void)region_->poll();
  }

  kavren::test::PipeWireInstance pw_;
  std::string name_ = kavren::test::unique_shm_name("pw-capture");
  std::unique_ptr<kavren::host::FrameRegion> region_;
};

TEST_F(PipeWireCapture, ListShowsTheCamerasButNotTheVirtualCamera) {
  EXPECT_EQ(cam({"list"}).out, R"({"auth":"authorized","cams":[],"kavren":false,"ok":1})" "\n");
  ASSERT_TRUE(pw_.add_fake_camera("fakecam", "fakecam0", "node.description=\"Fake Cam\" device.product.name=FakeModel"));
  auto extension = ChildProcess::start({KAVREN_EXTENSION_PROGRAM});  // publishes the virtual camera
  ASSERT_TRUE(extension);
  ASSERT_TRUE(eventually([&] { return listed("\"kavren\":true"); })) << extension->err();
  const auto list = cam({"list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out,
            R"({"auth":"authorized","cams":[{"id":"fakecam","model":"FakeModel","name":"Fake Cam"}],"kavren":true,"ok":1})"
            "\n");
  EXPECT_EQ(cam({"auth"}).out, R"({"auth":"authorized","ok":1})" "\n");
  const auto virtual_camera = cam({"capture", name_, kavren::kCameraDeviceUID, "640", "480", "30"});
  EXPECT_EQ(virtual_camera.exit_code, 6);
}

TEST_F(PipeWireCapture, WithoutAServerThePermissionIsRestricted) {
  pw_.stop_server();
  const auto list = cam({"list"});
  EXPECT_EQ(list.out, R"({"auth":"restricted","cams":[],"kavren":false,"ok":1})" "\n");
  const auto r = cam({"capture", name_, "fakecam", "640", "480", "30"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.err, "[kavren_cam] camera permission: restricted\n");
  EXPECT_EQ(region_->status().message, "camera permission denied");
}

TEST_F(PipeWireCapture, CameraFramesReachTheHostUntilStopped) {
  auto camera = test_camera("cam_rgb", "rgb");
  ASSERT_TRUE(camera);
  auto tool = capture("cam_rgb");
  ASSERT_TRUE(eventually([&] { return region_->status().state == 2; })) << tool->err();
  EXPECT_EQ(region_->status().message, "Test rgb 640x480 @ 30");
  ASSERT_NO_FATAL_FAILURE(expect_bars(0));  // RGB to BGRA is exact
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_exit0(*tool));
  EXPECT_EQ(tool->err(), "[kavren_cam] capturing Test rgb: 640x480 @ 30 fps (asked 640x480 @ 30)\n");
}

TEST_F(PipeWireCapture, CamerasOfOtherFormatsArriveConverted) {
  struct Case {
    const char* format;
    int tolerance;  // of the conversion's rounding
  };
  for (const Case& c : {Case{"bgra", 0}, Case{"yuy2", 4}, Case{"mjpeg", 8}}) {
    SCOPED_TRACE(c.format);
    const std::string node = std::string("cam_") + c.format;
    auto camera = test_camera(node, c.format);
    ASSERT_TRUE(camera);
    auto tool = capture(node);
    ASSERT_TRUE(eventually([&] { return region_->status().state == 2; })) << tool->err();
    EXPECT_EQ(region_->status().message, "Test " + std::string(c.format) + " 640x480 @ 30");
    ASSERT_NO_FATAL_FAILURE(expect_bars(c.tolerance));
    ASSERT_NO_FATAL_FAILURE(stop_and_expect_exit0(*tool));
    reuse_region();
  }
}

TEST_F(PipeWireCapture, RateTheCameraDoesNotOfferIsRefusedWithItsRatesAndCapturingGoesOn) {
  auto camera = test_camera("cam_fixed", "yuy2");  // 30 frames/s only
  ASSERT_TRUE(camera);
  auto tool = capture("cam_fixed", "25");
  ASSERT_TRUE(eventually([&] { return region_->status().state == 2; })) << tool->err();
  EXPECT_EQ(region_->status().message, "Test yuy2 640x480 @ 25");
  ASSERT_NO_FATAL_FAILURE(expect_bars(4));
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_exit0(*tool));
  EXPECT_EQ(tool->err(),
            "[kavren_cam] frame rate not accepted: set_active_video_min_frame_duration: unsupported frame "
            "duration 1000/25000 s; the active format supports 30-30 fps\n"
            "[kavren_cam] capturing Test yuy2: 640x480 @ 25 fps (asked 640x480 @ 25)\n");
}

// The host killed while the tool captures for it: the tool ends by itself and removes the region,
// which nobody else would.
TEST_F(PipeWireCapture, AKilledHostsCaptureEndsAndTakesTheRegionAlong) {
  auto camera = test_camera("cam_yuy2", "yuy2");
  ASSERT_TRUE(camera);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the tool left by the host comes to this process
  auto host = ChildProcess::start(
      {"/bin/sh", "-c", "\"$0\" capture \"$1\" cam_yuy2 640 480 30 & echo $!; wait", KAVREN_CAM_PATH, name_});
  ASSERT_TRUE(eventually([&] { return region_->status().frames > 0; })) << host->err();
  const pid_t tool = std::atoi(host->out().c_str());
  ASSERT_GT(tool, 0);
  host->signal(SIGKILL);
  ASSERT_TRUE(host->wait());
  const int tool_exit = kavren::test::reap_within_deadline(tool);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(tool_exit, 0);
  EXPECT_FALSE(region_->remove());  // gone already
}

// Frames that cannot be read (too short, corrupt, marked corrupted by the camera, without bytes,
// starting past their buffer) are dropped with a line; the others arrive.
TEST_F(PipeWireCapture, BrokenFramesAreDroppedWithALineAndTheOthersArrive) {
  struct Case {
    const char* format;
    const char* mode;
    const char* line;
    int tolerance;
  };
  for (const Case& c : {Case{"yuy2", "short", "is shorter than its 480 rows of 1280 bytes", 4},
                        Case{"mjpeg", "corrupt", "corrupt MJPEG frame of", 8},
                        Case{"yuy2", "flagged", "the camera marked the frame corrupted", 4},
                        Case{"mjpeg", "empty", "camera frame without data", 8},
                        Case{"yuy2", "outside", "past the end of its 614400-byte buffer", 4}}) {
    SCOPED_TRACE(c.mode);
    const std::string node = std::string("cam_") + c.mode;
    auto camera = test_camera(node, c.format, c.mode);
    ASSERT_TRUE(camera);
    auto tool = capture(node);
    ASSERT_NO_FATAL_FAILURE(expect_bars(c.tolerance)) << tool->err() << camera->err();
    ASSERT_NO_FATAL_FAILURE(stop_and_expect_exit0(*tool));
    EXPECT_NE(tool->err().find(c.line), std::string::npos) << tool->err();
    region_->region().header.flags = 0;
  }
}

// How a capture ends when its camera goes or cannot be opened: the exit code, the line, and the
// message the host reads in the region.
struct CaptureEnd {
  const char* name;
  const char* camera_mode;  // of the test camera
  const char* format;
  enum { kNothing, kCameraRemoved, kServerError } once_frames_flow;  // what the test then does
  int exit_code;
  std::string line;
  std::string message;
};

void PrintTo(const CaptureEnd& end, std::ostream* out) { *out << end.name; }

const std::string kCannotConvert = "the camera offers no picture format that can be converted to BGRA";

const CaptureEnd kEnds[] = {
    // The server removes the camera's node, as a session manager does when a camera is unplugged.
    {"Unplugged", "", "yuy2", CaptureEnd::kCameraRemoved, 8, "[kavren_cam] camera was unplugged\n",
     "camera stopped"},
    // Any error the server reports on the tool's connection counts as the server gone, and the
    // camera with it.
    {"ServerConnectionError", "", "yuy2", CaptureEnd::kServerError, 8, "[kavren_cam] camera was unplugged\n",
     "camera stopped"},
    {"VanishedWhileAgreeingOnAFormat", "vanish", "yuy2", CaptureEnd::kNothing, 8,
     "[kavren_cam] camera was unplugged\n", "camera stopped"},
    {"NoConvertibleFormat", "", "gray", CaptureEnd::kNothing, 7,
     "[kavren_cam] cannot open camera: " + kCannotConvert + "\n", "cannot open camera: " + kCannotConvert},
};

class PipeWireCaptureEnd : public PipeWireCapture, public ::testing::WithParamInterface<CaptureEnd> {};

TEST_P(PipeWireCaptureEnd, EndsWithItsCodeLineAndMessage) {
  const CaptureEnd& end = GetParam();
  const std::string node = "cam_end";
  auto camera = test_camera(node, end.format, end.camera_mode);
  ASSERT_TRUE(camera);
  auto tool = capture(node);
  if (end.once_frames_flow != CaptureEnd::kNothing) {
    ASSERT_TRUE(eventually([&] { return region_->status().frames > 0; })) << tool->err();
    if (end.once_frames_flow == CaptureEnd::kServerError) {
      ASSERT_TRUE(kavren::test::send_core_error(tool->pid(), -EIO));
    } else {
      ASSERT_TRUE(pw_.remove_node(node));
    }
  }
  ASSERT_TRUE(tool->wait());
  EXPECT_EQ(tool->exit_code(), end.exit_code);
  EXPECT_NE(tool->err().find(end.line), std::string::npos) << tool->err();
  EXPECT_EQ(region_->status().message, end.message);
}

INSTANTIATE_TEST_SUITE_P(Ends, PipeWireCaptureEnd, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that refuses the tool access (its access module told to reject the program, in a copy
// of the system's server configuration): the camera permission reads as denied, and a capture ends
// with 5.
TEST_F(PipeWireCapture, AServerThatRefusesAccessReadsAsADeniedPermission) {
  std::ifstream system_conf("/usr/share/pipewire/pipewire.conf");
  std::string conf((std::istreambuf_iterator<char>(system_conf)), std::istreambuf_iterator<char>());
  const std::string no_rejects = "#access.rejected = [ ]";
  const size_t at = conf.find(no_rejects);
  ASSERT_NE(at, std::string::npos) << "the system's pipewire.conf has no access module to configure";
  conf.replace(at, no_rejects.size(), "access.rejected = [ \"" KAVREN_CAM_PATH "\" ]");
  std::filesystem::create_directories(pw_.root() + "/config/pipewire");
  std::ofstream(pw_.root() + "/config/pipewire/pipewire.conf") << conf;
  pw_.stop_server();
  ASSERT_TRUE(pw_.start_server()) << pw_.error();
  ASSERT_TRUE(pw_.add_fake_camera("fakecam", "fakecam0", "node.description=\"Fake Cam\""));
  EXPECT_EQ(cam({"list"}).out, R"({"auth":"denied","cams":[],"kavren":false,"ok":1})" "\n");
  EXPECT_EQ(cam({"auth"}).out, R"({"auth":"denied","ok":1})" "\n");
  auto tool = capture("fakecam");
  ASSERT_TRUE(tool);
  ASSERT_TRUE(tool->wait()) << "a capture began";
  EXPECT_EQ(tool->exit_code(), 5);
  EXPECT_EQ(tool->err(), "[kavren_cam] camera permission: denied\n");
  EXPECT_EQ(region_->status().message, "camera permission denied");
}

}  // namespace
