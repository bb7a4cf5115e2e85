// The scripted capture back end, for tests: cameras whose attributes, formats and failures a test
// sets up, a camera permission and a prompt the test answers (or never answers), and frames and
// events the test delivers. Link kavren_platform_capture_scripted to use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavren/capture/backend.h"
#include "kavren/capture/session.h"

namespace kavren::capture::scripted {

struct FormatScript {
  int32_t width;
  int32_t height;
  std::vector<FrameRateRange> ranges;
};

struct CameraScript {
  std::optional<std::string> unique_id{};  // each may be absent
  std::optional<std::string> localized_name{};
  std::optional<std::string> model_id{};
  DeviceType type = DeviceType::kBuiltInWideAngleCamera;
  std::vector<FormatScript> formats{};
  std::optional<std::string> input_error{};  // opening an input fails with this description
  bool busy = false;                       // sessions refuse its input
  bool refuses_output = false;             // sessions holding its input refuse a video output
  bool lock_fails = false;                 // configuration locks are refused
};

class Driver;

// A scripted camera as the test holds it.
class Camera {
 public:
  Device* device() const { return device_.get(); }
  // True between a session's start and stop.
  bool running() const;
  // Inputs opened and configuration locks granted so far.
  int inputs_opened() const;
  int locks_granted() const;
  // What the last session start asked of the camera (none before the first start).
  std::optional<StreamSettings> started_with() const;

  // Hands one frame to the running session's output, stamped with the host clock; kNoDelegate
  // when no session runs. deliver_sample passes a sample as it is (for one without an image).
  VideoDataOutput::Delivery deliver(media::PixelBuffer* image);
  VideoDataOutput::Delivery deliver_sample(media::SampleBuffer* sample);
  // Waits until the delegate has returned from every delivered frame.
  void wait_delivered();

  // The camera goes away: it leaves the device list, stops its frames and posts
  // kDeviceWasDisconnectedNotification on the calling thread.
  void unplug();
  // The running session fails: posts kSessionRuntimeErrorNotification on the calling thread with
  // an error of this description. False when no session runs.
  bool raise_runtime_error(const std::string& description);

 private:
  friend Camera add_camera(const CameraScript& script);
  Camera(core::Ref<Device> device, std::shared_ptr<Driver> driver)
      : device_(std::move(device)), driver_(std::move(driver)) {}
  core::Ref<Device> device_;
  std::shared_ptr<Driver> driver_;
};

// Back to the start: no cameras, status not determined, prompts never answered, version 14.0.0.
void reset();

// Adds a camera at the end of the device list.
Camera add_camera(const CameraScript& script);

void set_authorization_status(int32_t status);

// How the user answers the prompts shown from now on. kNever leaves them open until
// answer_prompt() is called.
enum class PromptAnswer { kNever, kGrant, kDeny };
void set_prompt_answer(PromptAnswer answer);
// Answers the prompts still open: sets the status and calls their handlers on a platform thread.
void answer_prompt(bool granted);
// Prompts shown since reset().
int prompts_shown();

void set_os_version(int major, int minor, int patch);
// The type list of the last discover_devices() call.
std::vector<DeviceType> last_discovery_types();

}  // namespace kavren::capture::scripted
