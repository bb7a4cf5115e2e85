// The capture command in this process against a real region and the scripted capture back end:
// every way it ends, the format and frame-rate configuration, and the frames it publishes.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "commands.h"
#include "kavren/core/test_clock.h"
#include "kavren_ids.h"
#include "tool_fixture.h"

namespace capture = kavren::capture;
namespace scripted = kavren::capture::scripted;
namespace media = kavren::media;
using kavren::core::Ref;
using kavren::test::eventually;

namespace {

// The order of the formats matters: the tests name them by index, and index 0 is the one active at
// the start. The three differ in their rates: 1 to 30, exactly 30, and exactly 29.97, so a request
// can fall inside, outside or just beside a range.
const scripted::CameraScript kDeskCam = {
    .unique_id = "desk-cam",
    .localized_name = "Desk Cam",
    .model_id = "UVC",
    .formats = {{640, 480, {{1, 30}}}, {1280, 720, {{30, 30}}}, {1920, 1080, {{29.97, 29.97}}}},
};

class CaptureCommand : public kavren::test::ToolTest {
 protected:
  // Permission is granted by default, so a test that is not about permission goes straight to the
  // camera.
  void SetUp() override {
    ToolTest::SetUp();
    scripted::set_authorization_status(capture::kAuthorizationAuthorized);
  }
  void TearDown() override {
    // The future is valid between start() and end(), because get() empties it; a test that ended
    // properly skips this block.
    if (running_.valid()) {  // a test that failed half-way: end the command before the region goes
      host_->request_stop();
      // The command may be waiting for the prompt instead of running its loop; the answer releases
      // that wait.
      scripted::answer_prompt(false);
      end();
    }
    ToolTest::TearDown();
  }

  struct Ended {
    int code;
    std::string err;
  };
  // Runs the command to its end with its standard error captured.
  Ended run(const std::string& id, const std::string& w, const std::string& h, const std::string& fps) {
    // GoogleTest allows one capture of standard error at a time, so run() must not be called
    // between start() and end().
    testing::internal::CaptureStderr();
    const int code = cmd_capture(name_.c_str(), id.c_str(), w.c_str(), h.c_str(), fps.c_str());
    return {code, testing::internal::GetCapturedStderr()};
  }
  // Starts the command on its own thread; end() collects it.
  void start(const std::string& id, const std::string& fps = "30") {
    // Capture begins before the thread does, so the command's first lines are not lost.
    testing::internal::CaptureStderr();
    // The strings are copied into the lambda because start() returns while the command still uses
    // them. The async policy is needed: a deferred call would not begin until end(), and the waits
    // for a state in between would never succeed.
    running_ = std::async(std::launch::async, [this, id, fps] {
      return cmd_capture(name_.c_str(), id.c_str(), "1280", "720", fps.c_str());
    });
  }
  Ended end() {
    // Waits for the command to return before the output is collected, so the text is complete. It
    // rethrows if the command threw.
    const int code = running_.get();
    return {code, testing::internal::GetCapturedStderr()};
  }
  // Runs with the stop request already set: the camera opens, starts and the loop ends at once.
  Ended run_stopped(const std::string& id, const std::string& w, const std::string& h,
                    const std::string& fps) {
    // The command does not look at the stop request until its loop, so the whole set-up still
    // runs, and it does so on the test's own thread without any waiting.
    host_->request_stop();
    return run(id, w, h, fps);
  }

  std::future<int> running_;
};

// Exit codes tell the causes apart: 5 for permission, 6 for a camera that is not found, 7 for one
// that cannot be opened. The state in the region is coarser: 4 for permission and 3 for the rest.
TEST_F(CaptureCommand, FailuresBeforeCapturingEndWithTheirStateAndCode) {
  struct Case {
    const char* what;
    int32_t permission;
    scripted::CameraScript camera;
    std::string id;
    int code;
    int32_t state;
    // The message goes to the region for the host, and err to the terminal. They are checked apart
    // because a busy camera and a refused output set a message but print nothing.
    std::string message;
    std::string err;
  };
  auto cam = [](auto change) {
    scripted::CameraScript c = kDeskCam;
    change(c);
    return c;
  };
  // The two "ours" rows keep the tool from capturing the virtual camera it feeds. A match on
  // either the name or the UID is enough, and the answer is the same as for an unknown ID.
  const std::vector<Case> cases = {
      {"denied", 2, kDeskCam, "desk-cam", 5, 4, "camera permission denied",
       "[kavren_cam] camera permission: denied\n"},
      {"restricted", 1, kDeskCam, "desk-cam", 5, 4, "camera permission denied",
       "[kavren_cam] camera permission: restricted\n"},
      {"unknown id", 3, kDeskCam, "nope", 6, 3, "camera not found",
       "[kavren_cam] camera nope not found\n"},
      {"ours by name", 3, cam([](auto& c) { c.localized_name = kavren::kCameraDeviceName; }),
       "desk-cam", 6, 3, "camera not found", "[kavren_cam] camera desk-cam not found\n"},
      {"ours by UID", 3, cam([](auto& c) { c.unique_id = kavren::kCameraDeviceUID; }),
       kavren::kCameraDeviceUID, 6, 3, "camera not found",
       std::string("[kavren_cam] camera ") + kavren::kCameraDeviceUID + " not found\n"},
      {"input fails", 3, cam([](auto& c) { c.input_error = "device is in use by another app"; }),
       "desk-cam", 7, 3, "cannot open camera: device is in use by another app",
       "[kavren_cam] cannot open camera: device is in use by another app\n"},
      {"busy", 3, cam([](auto& c) { c.busy = true; }), "desk-cam", 7, 3, "camera is busy", ""},
      {"output refused", 3, cam([](auto& c) { c.refuses_output = true; }), "desk-cam", 7, 3,
       "cannot add video output", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row scripted, so its camera cannot be found in this one; the
    // permission and the camera are then set afresh.
    scripted::reset();
    scripted::set_authorization_status(c.permission);
    auto camera = scripted::add_camera(c.camera);
    const Ended r = run(c.id, "1280", "720", "30");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(status().state, c.state);
    EXPECT_EQ(status().message, c.message);
    EXPECT_FALSE(camera.running());
    // Whatever step failed, the command must not leave the device locked for configuration.
    EXPECT_FALSE(camera.device()->is_locked_for_configuration());
  }
}

TEST_F(CaptureCommand, PromptAnsweredNoEndsDenied) {
  auto camera = scripted::add_camera(kDeskCam);
  scripted::set_authorization_status(capture::kAuthorizationNotDetermined);
  // The answer is scripted ahead, so the prompt is settled inside run() and no second thread is
  // needed.
  scripted::set_prompt_answer(scripted::PromptAnswer::kDeny);
  const Ended r = run("desk-cam", "1280", "720", "30");
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "[kavren_cam] camera permission: denied\n");
  EXPECT_EQ(status().message, "camera permission denied");
  EXPECT_EQ(scripted::prompts_shown(), 1);
  // A refusal has to come before the device is touched, so no input was ever opened.
  EXPECT_EQ(camera.inputs_opened(), 0);
}

TEST_F(CaptureCommand, StopWhileWaitingForThePermissionLeavesTheCameraAlone) {
  kavren::core::TestClock::Options options;
  options.auto_advance = true;  // each unanswered 0.25 s slice passes at once
  // Set up before the command starts, so its waits for the permission already use this clock.
  kavren::core::TestClock clock(options);
  scripted::set_authorization_status(capture::kAuthorizationNotDetermined);
  auto camera = scripted::add_camera(kDeskCam);
  start("desk-cam");
  ASSERT_TRUE(wait_for_state(1));
  EXPECT_EQ(status().message, "waiting for camera permission");
  const double first = status().heartbeat;
  // Two more slices of 0.25 s add up to 0.5, so the wait both repeats and refreshes the heartbeat
  // each time; a single long wait would leave the heartbeat standing.
  ASSERT_TRUE(eventually([&] { return status().heartbeat >= first + 0.5; }));  // slices go on
  host_->request_stop();
  const Ended r = end();
  // Being stopped while waiting is a normal end: code 0, no output, and the status left at the
  // waiting state.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(status().state, 1);
  EXPECT_EQ(status().message, "waiting for camera permission");
  EXPECT_EQ(camera.inputs_opened(), 0);
}

TEST_F(CaptureCommand, GrantedPromptGoesOnToCapture) {
  auto camera = scripted::add_camera(kDeskCam);
  scripted::set_authorization_status(capture::kAuthorizationNotDetermined);
  start("desk-cam");
  // Waits until the prompt is up, so that the grant arrives while the command is waiting for it.
  ASSERT_TRUE(eventually([] { return scripted::prompts_shown() == 1; }));
  scripted::answer_prompt(true);
  ASSERT_TRUE(wait_for_state(2));
  EXPECT_TRUE(camera.running());
  host_->request_stop();
  EXPECT_EQ(end().code, 0);
  EXPECT_FALSE(camera.running());
}

TEST_F(CaptureCommand, StopAlreadySetStillOpensAndStartsTheCamera) {
  auto camera = scripted::add_camera(kDeskCam);
  const Ended r = run_stopped("desk-cam", "1280", "720", "30");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "[kavren_cam] capturing Desk Cam: 1280x720 @ 30 fps (asked 1280x720 @ 30)\n");
  // A requested stop leaves the last status in place, so state 2 is still read after the command
  // has ended.
  EXPECT_EQ(status().state, 2);
  EXPECT_EQ(status().message, "Desk Cam 1280x720 @ 30");
  EXPECT_EQ(camera.inputs_opened(), 1);
  EXPECT_FALSE(camera.running());
  const capture::Device* d = camera.device();
  EXPECT_EQ(d->active_format(), d->formats()[1].get());
  // The duration is 1000/30000 s, one thirtieth. Minimum and maximum are both set to it, which
  // fixes the rate.
  EXPECT_EQ(d->active_video_min_frame_duration().timescale, 30000);
  EXPECT_EQ(d->active_video_max_frame_duration().value, 1000);
  EXPECT_FALSE(d->is_locked_for_configuration());
}

// Follows a request from its text to the device. A rate within rounding of the request counts, so
// 30 picks the 29.97 format with a duration of 1000/29970 s and is reported as 30. A request of 90
// is lowered to the format's 30. Numbers are read as atoi reads them, so " +640x" gives 640 and
// "15fps" gives 15.
TEST_F(CaptureCommand, FormatAndRateConfiguration) {
  struct Case {
    const char* what;
    std::string w, h, fps;
    int active;            // expected active format, -1: left as it was (the first)
    int32_t timescale;     // of both durations; 0: durations left alone
    std::string err_tail;  // after any refusal line
    std::string message;
  };
  const std::vector<Case> cases = {
      {"29.97 counts as 30", "1920", "1080", "30", 2, 29970,
       "capturing Desk Cam: 1920x1080 @ 30 fps (asked 1920x1080 @ 30)\n", "Desk Cam 1920x1080 @ 30"},
      {"size 0: nothing chosen", "0", "720", "30", -1, 0,
       "capturing Desk Cam: 0x0 @ 0 fps (asked 0x720 @ 30)\n", "Desk Cam 0x0 @ 0"},
      {"fps 0: by size, durations alone", "1280", "720", "0", 1, 0,
       "capturing Desk Cam: 1280x720 @ 0 fps (asked 1280x720 @ 0)\n", "Desk Cam 1280x720 @ 0"},
      {"above every maximum", "1280", "720", "90", 1, 30000,
       "capturing Desk Cam: 1280x720 @ 30 fps (asked 1280x720 @ 90)\n", "Desk Cam 1280x720 @ 30"},
      {"atoi rules", " +640x", "480px", "15fps", 0, 15000,
       "capturing Desk Cam: 640x480 @ 15 fps (asked 640x480 @ 15)\n", "Desk Cam 640x480 @ 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted::reset();
    scripted::set_authorization_status(capture::kAuthorizationAuthorized);
    auto camera = scripted::add_camera(kDeskCam);
    const Ended r = run_stopped("desk-cam", c.w, c.h, c.fps);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "[kavren_cam] " + c.err_tail);
    EXPECT_EQ(status().message, c.message);
    const capture::Device* d = camera.device();
    EXPECT_EQ(d->active_format(), d->formats()[c.active < 0 ? 0 : size_t(c.active)].get());
    // The lock is taken once when a format was chosen and not at all when none was, as with a
    // width of 0.
    EXPECT_EQ(camera.locks_granted(), c.active < 0 ? 0 : 1);
    EXPECT_EQ(d->active_video_min_frame_duration().timescale, c.timescale);
    EXPECT_EQ(d->active_video_max_frame_duration().timescale, c.timescale);
    const auto started = camera.started_with();  // the camera learns both before it starts
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->format, d->active_format());
    EXPECT_EQ(started->frame_duration.timescale, c.timescale);
  }
}

TEST_F(CaptureCommand, RefusedFrameDurationIsReportedAndCapturingGoesOn) {
  auto camera = scripted::add_camera(kDeskCam);  // 1280x720 runs at 30 only
  // The size matches, so the format is chosen, but 25 lies below its single rate of 30 and the
  // device refuses the duration.
  const Ended r = run_stopped("desk-cam", "1280", "720", "25");
  EXPECT_EQ(r.code, 0);
  const std::string refusal =
      "[kavren_cam] frame rate not accepted: set_active_video_min_frame_duration: unsupported frame "
      "duration 1000/25000 s; the active format supports 30-30 fps\n";
  // The refusal is printed first and capture goes on; the second line repeats the requested 25,
  // not the rate the camera keeps.
  EXPECT_EQ(r.err, refusal + "[kavren_cam] capturing Desk Cam: 1280x720 @ 25 fps (asked 1280x720 @ 25)\n");
  EXPECT_EQ(status().message, "Desk Cam 1280x720 @ 25");
  // Refusing the minimum ends the rate step, so the maximum was never set and is still invalid.
  EXPECT_FALSE(media::is_valid(camera.device()->active_video_max_frame_duration()));
  // The refusal must not skip the unlock.
  EXPECT_FALSE(camera.device()->is_locked_for_configuration());
}

TEST_F(CaptureCommand, RefusedLockChangesNothingAndSaysNothing) {
  scripted::CameraScript script = kDeskCam;
  script.lock_fails = true;
  auto camera = scripted::add_camera(script);
  const Ended r = run_stopped("desk-cam", "1920", "1080", "30");
  // The line reports the format that was chosen, while the device, never locked, stays on its
  // first one.
  EXPECT_EQ(r.err, "[kavren_cam] capturing Desk Cam: 1920x1080 @ 30 fps (asked 1920x1080 @ 30)\n");
  EXPECT_EQ(camera.device()->active_format(), camera.device()->formats()[0].get());
}

// An unplugged camera and a runtime error leave the same state and message in the region; the exit
// code, 8 or 9, and the printed line tell them apart.
TEST_F(CaptureCommand, CameraFailuresWhileCapturing) {
  const struct {
    const char* what;
    bool unplug;
    int code;
    const char* line;
  } cases[] = {{"unplugged", true, 8, "[kavren_cam] camera was unplugged\n"},
               {"runtime error", false, 9, "[kavren_cam] capture error: the camera stopped sending\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scripted::reset();
    scripted::set_authorization_status(capture::kAuthorizationAuthorized);
    auto camera = scripted::add_camera(kDeskCam);
    start("desk-cam");
    // The failure has to strike a running capture, so the test waits for state 2 first.
    ASSERT_TRUE(wait_for_state(2));
    if (c.unplug) {
      camera.unplug();
    } else {
      ASSERT_TRUE(camera.raise_runtime_error("the camera stopped sending"));
    }
    const Ended r = end();
    EXPECT_EQ(r.code, c.code);
    // Searches instead of comparing, because the line that announces the capture is in the same
    // output.
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(status().state, 3);
    EXPECT_EQ(status().message, "camera stopped");
    EXPECT_FALSE(camera.running());
  }
}

// A BGRA picture whose every pixel says which frame and where it is.
Ref<media::PixelBuffer> picture(int32_t w, int32_t h, uint8_t frame) {
  auto image = media::PixelBuffer::make(w, h);
  image->lock(media::kLockReadWrite);
  for (int32_t y = 0; y < h; ++y) {
    // Steps by the buffer's own row length, which may be longer than 4 x w; stepping by the width
    // would shear the picture.
    uint8_t* row = image->base_address() + size_t(y) * image->bytes_per_row();
    for (int32_t x = 0; x < w; ++x) {
      // Blue holds the frame number, green the column and red the row, the last two modulo 256. A
      // stale frame, a shifted row or swapped channels therefore changes the bytes.
      row[4 * x] = frame;
      row[4 * x + 1] = uint8_t(x);
      row[4 * x + 2] = uint8_t(y);
      row[4 * x + 3] = 0xFF;
    }
  }
  image->unlock(media::kLockReadWrite);
  return image;
}

TEST_F(CaptureCommand, CapturedFramesReachTheHostIntact) {
  auto camera = scripted::add_camera(kDeskCam);
  // Stands for a count left from an earlier run. Reaching state 2 does not clear it, and after the
  // first picture the count is 1, not 42.
  host_->region().header.frames = 41;  // kept until the first frame is delivered
  start("desk-cam");
  ASSERT_TRUE(wait_for_state(2));
  EXPECT_EQ(status().frames, 41u);

  // 100 pixels a row are 400 bytes, padded to 448 in the camera's buffers.
  const std::vector<std::pair<int32_t, int32_t>> sizes = {{100, 50}, {3, 7}, {3840, 2160}, {1080, 1920}};
  uint8_t n = 0;
  // The sizes change while the command runs, so each frame must carry its own width and height.
  // They cover padded rows, a tiny picture, the widest one used here and an upright one.
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(w);
    auto image = picture(w, h, ++n);
    ASSERT_EQ(camera.deliver(image.get()), capture::VideoDataOutput::Delivery::kDelivered);
    // The frame is published on the way through the capture callback, so the region is read only
    // after that has finished.
    camera.wait_delivered();
    EXPECT_EQ(status().frames, n);
    auto frame = host_->poll();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->width, w);
    ASSERT_EQ(frame->height, h);
    // The copy is asked for with tight rows of 4 x w bytes, unlike the camera's buffer, which is
    // why the comparison below goes row by row and leaves out the padding.
    std::vector<uint8_t> got(size_t(w) * h * 4);
    ASSERT_TRUE(host_->copy(*frame, got.data(), size_t(w) * 4));
    image->lock(media::kLockReadOnly);
    for (int32_t y = 0; y < h; ++y) {
      ASSERT_EQ(std::memcmp(got.data() + size_t(y) * w * 4,
                            image->base_address() + size_t(y) * image->bytes_per_row(), size_t(w) * 4), 0)
          << "row " << y;
    }
    image->unlock(media::kLockReadOnly);
  }

  // Too many pixels for a region buffer, or no image at all: skipped, not counted.
  const uint64_t seq = host_->region().header.seq;
  // One column more than the 3840 x 2160 picture that passed. The camera side still reports it as
  // delivered; it is the command that drops it.
  ASSERT_EQ(camera.deliver(picture(3841, 2160, 9).get()), capture::VideoDataOutput::Delivery::kDelivered);
  camera.wait_delivered();
  auto empty = media::SampleBuffer::make_ready_without_image({});
  ASSERT_EQ(camera.deliver_sample(empty.get()), capture::VideoDataOutput::Delivery::kDelivered);
  camera.wait_delivered();
  EXPECT_EQ(status().frames, n);
  // With the sequence number unchanged, the host sees no new frame and the last good one stays
  // current.
  EXPECT_EQ(host_->region().header.seq, seq);

  host_->request_stop();
  EXPECT_EQ(end().code, 0);
  EXPECT_EQ(status().state, 2);
}

}  // namespace
