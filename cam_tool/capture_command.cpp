// capture: opens a real camera, configures the format closest to the host's wish and publishes
// its frames into the shared frame memory until the host stops it, the host goes away (then the
// region goes with it) or the camera fails.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>

#include "camera_identity.h"
#include "commands.h"
#include "exit_codes.h"
#include "kavren/capture/backend.h"
#include "kavren/capture/notifications.h"
#include "kavren/capture/session.h"
#include "kavren/core/format.h"
#include "kavren/core/number.h"
#include "kavren/dispatch/semaphore.h"
#include "kavren_ids.h"
#include "kr_capture.h"
#include "output.h"
#include "parent_watch.h"
#include "pick_format.h"
#include "shm.h"

using namespace kavren;
using capture::Device;
using kavren::shm::kStateDenied;
using kavren::shm::kStateFailed;
using kavren::shm::kStateRunning;
using kavren::shm::kStateStarting;
using kavren::shm::kStateWaiting;

namespace {

// The main thread wakes at least this often to renew the heartbeat and look for a stop request,
// a departed parent or a failure.
constexpr uint64_t kSliceNs = 250'000'000;

// A decimal argument as atoi reads it (leading blanks, a sign, digits up to the first other
// character, 0 without a number), but saturated at the 32-bit range instead of overflowing.
int32_t to_int(const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The permission, asked for when undecided. The wait has no overall limit: it lasts until the user
// answers, the host asks to stop or the host goes away (then the command ends with 0 and the
// state stays "waiting"). Returns true when granted; otherwise *exit_code says how to end.
bool obtain_permission(int* exit_code) {
  if (capture::authorization_status() == capture::kAuthorizationNotDetermined) {
    set_state(kStateWaiting, "waiting for camera permission");
    // The handler holds its own reference, so an answer after the command ended is harmless.
    auto answered = dispatch::Semaphore::make(0);
    capture::request_access([answered](bool) { answered->signal(); });
    while (answered->wait(kSliceNs) != core::kStatusOk) {
      shm_heartbeat();
      if (parent_gone() || shm_stop_requested()) {
        *exit_code = kExitOk;
        return false;
      }
    }
  }
  if (capture::authorization_status() == capture::kAuthorizationAuthorized) return true;
  set_state(kStateDenied, "camera permission denied");
  log_line("camera permission: %s\n", permission_word(capture::authorization_status()));
  *exit_code = kExitPermission;
  return false;
}

// One frame period at the given rate, in thousandths of a second's timescale: 29.97 gives
// 1000/29970 s. The timescale is cut to the 32-bit range.
media::Time frame_duration(double rate) {
  const double scaled = rate * 1000;
  const int32_t timescale = scaled >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(scaled);
  return media::make_time(1000, timescale);
}

// Applies the chosen format and, for a rate of 1 or more, the frame duration as both minimum and
// maximum. A refused lock changes nothing and says nothing; a refused duration is reported and
// capturing goes on at whatever rate the camera keeps. The device is always unlocked again.
void configure(Device& device, capture::Format* format, double rate) {
  if (!device.lock_for_configuration()) return;
  (void)device.set_active_format(format);  // one of the device's own formats, under the lock
  if (rate >= 1.0) {
    const media::Time duration = frame_duration(rate);
    auto refusal = device.set_active_video_min_frame_duration(duration);
    if (!refusal) refusal = device.set_active_video_max_frame_duration(duration);
    if (refusal) log_line("frame rate not accepted: %s\n", refusal->reason.c_str());
  }
  device.unlock_for_configuration();
}

core::Ref<capture::VideoDataOutput> make_output(KRCapture* receiver, dispatch::Queue* queue) {
  auto output = capture::VideoDataOutput::make();
  auto settings = core::Dictionary::make();
  settings->set(media::kPixelBufferPixelFormatTypeKey, core::Number::make(kPixelFormatBGRA).get());
  (void)output->set_video_settings(settings.get());  // BGRA is always offered
  output->set_always_discards_late_video_frames(true);
  output->set_sample_buffer_delegate(receiver, queue);
  return output;
}

// What the notification handlers share with the main loop; the handlers keep it alive.
struct Failure {
  std::atomic<int32_t> code{0};
  core::Ref<dispatch::Semaphore> wake = dispatch::Semaphore::make(0);

  void set(int32_t exit_code) {
    code.store(exit_code, std::memory_order_release);
    wake->signal();
  }
};

// Watches the camera going away and the session failing, for the life of the capture.
class FailureWatch {
 public:
  FailureWatch(Device* device, capture::Session* session) {
    auto& center = capture::NotificationCenter::default_center();
    unplugged_ = center.add_observer(capture::kDeviceWasDisconnectedNotification, device,
                                     [failure = failure_](const capture::Notification&) {
                                       log_line("camera was unplugged\n");
                                       failure->set(kExitUnplugged);
                                     });
    broken_ = center.add_observer(
        capture::kSessionRuntimeErrorNotification, session,
        [failure = failure_](const capture::Notification& n) {
          const auto* error =
              n.user_info ? n.user_info->get_as<capture::Error>(capture::kSessionErrorKey) : nullptr;
          log_line("capture error: %s\n",
                   error ? error->localized_description()->c_str() : "(null)");
          failure->set(kExitSessionError);
        });
  }
  ~FailureWatch() {
    auto& center = capture::NotificationCenter::default_center();
    center.remove_observer(unplugged_);
    center.remove_observer(broken_);
  }
  FailureWatch(const FailureWatch&) = delete;
  FailureWatch& operator=(const FailureWatch&) = delete;

  int32_t code() const { return failure_->code.load(std::memory_order_acquire); }
  // Serves the main thread for up to one slice; a failure ends the wait early.
  void wait_slice() const { (void)failure_->wake->wait(kSliceNs); }

 private:
  std::shared_ptr<Failure> failure_ = std::make_shared<Failure>();
  capture::ObserverId unplugged_ = 0;
  capture::ObserverId broken_ = 0;
};

// Runs until the host goes away, asks to stop, or the camera fails. Returns the failure code.
int32_t capture_loop(const FailureWatch& watch) {
  while (!parent_gone() && !shm_stop_requested() && watch.code() == 0) {
    shm_heartbeat();
    watch.wait_slice();
  }
  return watch.code();
}

void report_start(const Device& device, const capture::Format* format, double rate, int32_t w,
                  int32_t h, int32_t fps) {
  const media::Dimensions d =
      format ? format->format_description()->dimensions() : media::Dimensions{0, 0};
  const core::String* name = device.localized_name();
  log_line("capturing %s: %dx%d @ %.0f fps (asked %dx%d @ %d)\n",
           name ? name->c_str() : "(null)", d.width, d.height, rate, w, h, fps);
  set_state(kStateRunning, core::format("%@ %dx%d @ %.0f", name, d.width, d.height, rate).c_str());
}

}  // namespace

int cmd_capture(const char* shm_name, const char* unique_id, const char* width, const char* height,
                const char* fps_text) {
  const int32_t w = to_int(width), h = to_int(height), fps = to_int(fps_text);
  if (!open_shm(shm_name)) return kExitRegion;
  set_state(kStateStarting, "opening camera");
  shm_heartbeat();

  int exit_code = kExitOk;
  if (!obtain_permission(&exit_code)) {
    if (exit_code == kExitOk) remove_shm_of_gone_host();  // stopped or orphaned while waiting
    return exit_code;
  }

  core::Ref<Device> device = capture::device_with_unique_id(unique_id);
  if (!device || is_ours(device.get())) {
    set_state(kStateFailed, "camera not found");
    log_line("camera %s not found\n", unique_id);
    return kExitNoCamera;
  }
  core::Ref<capture::Error> error;
  auto input = capture::DeviceInput::make(device.get(), &error);
  if (!input) {
    const core::String* why = error ? error->localized_description() : nullptr;
    set_state(kStateFailed, core::format("cannot open camera: %@", why).c_str());
    log_line("cannot open camera: %s\n", why ? why->c_str() : "(null)");
    return kExitCannotOpen;
  }

  // The receiver and its queue outlive the session, which stops its frames when it goes.
  KRCapture receiver;
  auto queue = dispatch::Queue::make_serial(kCamCaptureQueueLabel);
  auto session = capture::Session::make();
  session->begin_configuration();
  if (!session->can_add_input(input.get())) {
    set_state(kStateFailed, "camera is busy");
    return kExitCannotOpen;
  }
  (void)session->add_input(input.get());

  double rate = fps;
  capture::Format* format = pick_format(device.get(), w, h, fps, &rate);
  if (format != nullptr) configure(*device, format, rate);

  auto output = make_output(&receiver, queue.get());
  if (!session->can_add_output(output.get())) {
    set_state(kStateFailed, "cannot add video output");
    return kExitCannotOpen;
  }
  (void)session->add_output(output.get());
  session->commit_configuration();

  int32_t failure = 0;
  {
    FailureWatch watch(device.get(), session.get());
    (void)session->start_running();
    report_start(*device, format, rate, w, h, fps);
    failure = capture_loop(watch);
    session->stop_running();  // before the observers go
  }
  if (failure == 0) {  // stopped or orphaned; state and message keep the running values
    remove_shm_of_gone_host();
    return kExitOk;
  }
  set_state(kStateFailed, "camera stopped");
  return failure;
}
