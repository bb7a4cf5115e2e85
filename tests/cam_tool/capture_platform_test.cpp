// The capture stand-in on its scripted back end: configuration and its refusals, sessions, frame
// delivery on the delegate's queue with late frames dropped, notifications and the permission.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kavren/capture/notifications.h"
#include "kavren/capture/scripted.h"
#include "kavren/dispatch/semaphore.h"
#include "tool_fixture.h"

namespace capture = kavren::capture;
namespace scripted = kavren::capture::scripted;
namespace media = kavren::media;
namespace dispatch = kavren::dispatch;
using kavren::core::Ref;
using Delivery = capture::VideoDataOutput::Delivery;

namespace {

// Format 0 takes a range of rates, 15 to 30 fps, and format 1 the single rate 29.97, so one camera
// serves for both an accepted and a refused duration. Tests that need a camera failing in one
// particular way copy this script and change one field.
const scripted::CameraScript kCam = {
    .unique_id = "cam", .localized_name = "Cam", .formats = {{640, 480, {{15, 30}}}, {1280, 720, {{29.97, 29.97}}}}};

class CapturePlatform : public ::testing::Test {
 protected:
  // The scripted back end is shared by the whole process, so cameras, the permission answer and
  // the prompt count of one test would otherwise carry over into the next.
  void SetUp() override { scripted::reset(); }
};

// The setters return an optional error: has_value() true means refused, false means accepted.
TEST_F(CapturePlatform, FrameDurationsMustFitTheActiveFormatUnderTheLock) {
  auto camera = scripted::add_camera(kCam);
  capture::Device* d = camera.device();
  // 1/20 s is 20 fps, which format 0 supports, so only the missing lock can be the reason for this
  // refusal.
  EXPECT_TRUE(d->set_active_video_min_frame_duration(media::make_time(1, 20)).has_value());  // unlocked
  ASSERT_TRUE(d->lock_for_configuration());
  EXPECT_FALSE(d->lock_for_configuration());  // locks do not nest
  EXPECT_FALSE(d->set_active_video_min_frame_duration(media::make_time(1, 20)).has_value());
  // 1/31 s asks for 31 fps, just above the format's limit of 30.
  EXPECT_TRUE(d->set_active_video_max_frame_duration(media::make_time(1, 31)).has_value());
  EXPECT_TRUE(d->set_active_video_max_frame_duration(media::kTimeInvalid).has_value());
  // The refused calls for the maximum leave the minimum accepted before them in place.
  EXPECT_EQ(d->active_video_min_frame_duration().timescale, 20);

  ASSERT_FALSE(d->set_active_format(d->formats()[1].get()).has_value());
  EXPECT_FALSE(media::is_valid(d->active_video_min_frame_duration()));  // reset with the format
  // 29970/1000 is exactly 29.97 fps, the one rate of this format; a whole-number timescale over 1
  // could not express it.
  EXPECT_FALSE(d->set_active_video_min_frame_duration(media::make_time(1000, 29970)).has_value());
  auto refusal = d->set_active_video_max_frame_duration(media::make_time(1, 30));
  ASSERT_TRUE(refusal.has_value());  // 30 is not 29.97
  EXPECT_EQ(refusal->reason,
            "set_active_video_max_frame_duration: unsupported frame duration 1/30 s; the active "
            "format supports 29.97-29.97 fps");
  d->unlock_for_configuration();
  // Changing the format needs the lock as well, even for a format the device itself lists.
  EXPECT_TRUE(d->set_active_format(d->formats()[0].get()).has_value());

  scripted::CameraScript stuck = kCam;
  stuck.lock_fails = true;
  EXPECT_FALSE(scripted::add_camera(stuck).device()->lock_for_configuration());
}

TEST_F(CapturePlatform, LookupAndDiscoveryFollowThePluggedCameras) {
  auto a = scripted::add_camera(kCam);
  scripted::CameraScript other = kCam;
  other.unique_id = "usb";
  other.type = capture::DeviceType::kExternal;
  auto b = scripted::add_camera(other);
  EXPECT_EQ(capture::device_with_unique_id("usb").get(), b.device());
  EXPECT_EQ(capture::device_with_unique_id("none").get(), nullptr);
  // kCam names no type, so this also pins the type a script gets by default.
  auto builtin = capture::discover_devices({capture::DeviceType::kBuiltInWideAngleCamera});
  ASSERT_EQ(builtin.size(), 1u);
  EXPECT_EQ(builtin[0].get(), a.device());
  // Unplugging has to take the camera out of both ways of finding it, by id and by type.
  b.unplug();
  EXPECT_EQ(capture::device_with_unique_id("usb").get(), nullptr);
  EXPECT_TRUE(capture::discover_devices({capture::DeviceType::kExternal}).empty());
}

// A delegate that records where it ran and can be held inside a frame.
class Recorder final : public capture::SampleBufferDelegate {
 public:
  explicit Recorder(dispatch::Queue* queue) : queue_(queue) {}
  void captureOutput(capture::VideoDataOutput*, media::SampleBuffer* sample,
                     const capture::Connection& connection) override {
    // Sticky: a single frame handled off the queue leaves this false for the rest of the test.
    on_queue = on_queue && queue_->is_current();
    last_width = sample->image_buffer()->width();
    device = connection.device;
    ++frames;
    // Blocks the delegate's queue itself, after the frame was counted, so a held frame already
    // shows in `frames`.
    if (hold) release->wait(dispatch::kForever);
  }
  // Not owned: the test's own reference must outlive the recorder.
  dispatch::Queue* queue_;
  bool on_queue = true;
  int32_t last_width = 0;
  capture::Device* device = nullptr;
  int frames = 0;
  // A plain bool read on the queue, so the test changes it only while no frame is in the
  // delegate's hands.
  bool hold = false;
  // Starts at 0, so a held frame waits until the test signals; each signal lets one frame go.
  Ref<dispatch::Semaphore> release = dispatch::Semaphore::make(0);
};

TEST_F(CapturePlatform, SessionDeliversOnTheDelegateQueueAndDropsLateFrames) {
  auto camera = scripted::add_camera(kCam);
  Ref<capture::DeviceInput> input = capture::DeviceInput::make(camera.device(), nullptr);
  ASSERT_TRUE(input);
  auto queue = dispatch::Queue::make_serial("com.kavren.test.capture");
  Recorder recorder(queue.get());
  auto output = capture::VideoDataOutput::make();
  output->set_always_discards_late_video_frames(true);
  output->set_sample_buffer_delegate(&recorder, queue.get());

  auto session = capture::Session::make();
  session->begin_configuration();
  ASSERT_EQ(session->add_input(input.get()), 0);
  EXPECT_FALSE(session->can_add_input(input.get()));  // one input
  ASSERT_EQ(session->add_output(output.get()), 0);
  {
    auto other = capture::Session::make();  // the output serves one session at a time
    EXPECT_FALSE(other->can_add_output(output.get()));
    // add_output checks for itself and refuses with a status, even if the caller never asked
    // can_add_output.
    EXPECT_EQ(other->add_output(output.get()), capture::kStatusRefused);
  }
  // Between begin_configuration and commit_configuration a session does not start, although its
  // input and output are already in place.
  EXPECT_EQ(session->start_running(), capture::kStatusConfiguring);
  session->commit_configuration();
  ASSERT_EQ(session->start_running(), 0);
  ASSERT_TRUE(camera.running());

  // 64 wide, unlike either format of the camera, so the width recorded below can only come from
  // this buffer.
  auto image = media::PixelBuffer::make(64, 8);
  recorder.hold = true;
  EXPECT_EQ(camera.deliver(image.get()), Delivery::kDelivered);
  EXPECT_EQ(camera.deliver(image.get()), Delivery::kDroppedLate);  // the first is still in hand
  recorder.release->signal();
  // The first frame must have left the delegate before `hold` changes and the next one is sent, or
  // that one could be dropped as late too. With `hold` still true the next frame would wait for a
  // signal that never comes, and stop_running with it.
  camera.wait_delivered();
  recorder.hold = false;
  EXPECT_EQ(camera.deliver(image.get()), Delivery::kDelivered);
  session->stop_running();  // returns once the delegate is done
  // Three frames were offered while running: the first and third arrived, the second was dropped.
  EXPECT_EQ(recorder.frames, 2);
  EXPECT_TRUE(recorder.on_queue);
  EXPECT_EQ(recorder.last_width, 64);
  EXPECT_EQ(recorder.device, camera.device());
  EXPECT_EQ(camera.deliver(image.get()), Delivery::kNoDelegate);
  session = nullptr;  // a session that is gone lets its output go
  EXPECT_EQ(capture::Session::make()->add_output(output.get()), 0);
}

TEST_F(CapturePlatform, ScriptedRefusalsOfInputAndOutput) {
  scripted::CameraScript broken = kCam;
  broken.input_error = "no such luck";
  Ref<capture::Error> error;
  EXPECT_FALSE(capture::DeviceInput::make(scripted::add_camera(broken).device(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localized_description()->utf8(), "no such luck");

  scripted::CameraScript busy = kCam, picky = kCam;
  busy.busy = true;
  picky.refuses_output = true;
  auto session = capture::Session::make();
  // Here the input itself can be made and the refusal comes from the session, unlike the broken
  // camera, whose input cannot be made at all.
  EXPECT_EQ(session->add_input(capture::DeviceInput::make(scripted::add_camera(busy).device(), nullptr).get()),
            capture::kStatusRefused);
  // Succeeds on the same session because the refused input did not take its single input place.
  ASSERT_EQ(session->add_input(capture::DeviceInput::make(scripted::add_camera(picky).device(), nullptr).get()), 0);
  auto output = capture::VideoDataOutput::make();
  EXPECT_EQ(session->add_output(output.get()), capture::kStatusRefused);
  // The session now has an input but no output, which is not enough to start.
  EXPECT_EQ(session->start_running(), media::kStatusInvalidArgument);
}

TEST_F(CapturePlatform, NotificationsReachTheObserversOfTheirObject) {
  // Both cameras share the id "cam", so the observer of one can be told apart only by the device
  // object.
  auto a = scripted::add_camera(kCam), b = scripted::add_camera(kCam);
  auto& center = capture::NotificationCenter::default_center();
  std::vector<std::string> seen;
  // The handlers hold `seen` by reference while the center outlives the test, so both observers
  // must be removed before it returns.
  const auto id_a = center.add_observer(capture::kDeviceWasDisconnectedNotification, a.device(),
                                        [&](const capture::Notification&) { seen.push_back("a"); });
  const auto id_any = center.add_observer(capture::kDeviceWasDisconnectedNotification, nullptr,
                                          [&](const capture::Notification&) { seen.push_back("any"); });
  b.unplug();
  a.unplug();
  center.remove_observer(id_a);
  center.remove_observer(id_any);
  capture::post_device_disconnected(a.device());
  // Unplugging b reaches only the observer of any object; unplugging a reaches both, in the order
  // they were added; the last post finds no observer left.
  EXPECT_EQ(seen, (std::vector<std::string>{"any", "a", "any"}));
}

TEST_F(CapturePlatform, PermissionHandlersRunOnAPlatformThread) {
  const auto caller = std::this_thread::get_id();
  std::atomic<int> answers{0};
  auto done = dispatch::Semaphore::make(0);
  auto handler = [&](bool granted) {
    EXPECT_NE(std::this_thread::get_id(), caller);
    // A grant adds 1 and a refusal 100, so the 200 expected below means two refusals and no grant.
    answers += granted ? 1 : 100;
    // Signalled last, so the answer is counted before the test wakes. The handler refers to the
    // test's locals, so each request is waited for before they go.
    done->signal();
  };
  capture::request_access(handler);  // undecided, never answered by itself
  EXPECT_EQ(capture::authorization_status(), capture::kAuthorizationNotDetermined);
  scripted::answer_prompt(false);
  ASSERT_EQ(done->wait(dispatch::kForever), 0);
  EXPECT_EQ(capture::authorization_status(), capture::kAuthorizationDenied);
  capture::request_access(handler);  // decided: answered without a prompt
  ASSERT_EQ(done->wait(dispatch::kForever), 0);
  EXPECT_EQ(answers.load(), 200);
  // Only the first request prompted; the second was answered from the decision already made.
  EXPECT_EQ(scripted::prompts_shown(), 1);
}

}  // namespace
