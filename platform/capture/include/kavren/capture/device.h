// Capture devices, their formats and device inputs (the AVCaptureDevice, AVCaptureDeviceFormat
// and AVCaptureDeviceInput stand-ins). A device's attributes and formats are fixed when its back
// end makes it; what opening, locking and capturing do is the back end's (DeviceDriver).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavren/capture/error.h"
#include "kavren/core/string.h"
#include "kavren/media/sample_buffer.h"
#include "kavren/media/time.h"

namespace kavren::capture {

enum class DeviceType {
  kBuiltInWideAngleCamera,
  kExternal,            // systems of version 14 and later
  kContinuityCamera,    // systems of version 14 and later
  kExternalUnknown,     // earlier systems
};

struct FrameRateRange {
  double min_frame_rate;
  double max_frame_rate;
};

// A setting the platform refuses (it raises an exception there); here it comes back as a value
// carrying the reason text.
struct Refusal {
  std::string reason;
};

class Format final : public core::Counted<Format, core::fourcc("cfmt")> {
 public:
  // A BGRA format of the given size; none for a size below 1.
  static core::Ref<Format> make(int32_t width, int32_t height, std::vector<FrameRateRange> ranges);

  const media::FormatDescription* format_description() const { return description_.get(); }
  const std::vector<FrameRateRange>& video_supported_frame_rate_ranges() const { return ranges_; }
  // True when 1 / duration lies within one of the ranges (a thousandth of a frame per second of
  // slack, so 1000/29970 s fits a range that ends at 29.97).
  bool supports_frame_duration(const media::Time& duration) const;

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<Format, core::fourcc("cfmt")>;
  Format(core::Ref<media::FormatDescription> description, std::vector<FrameRateRange> ranges)
      : description_(std::move(description)), ranges_(std::move(ranges)) {}
  ~Format() = default;
  core::Ref<media::FormatDescription> description_;
  std::vector<FrameRateRange> ranges_;
};

class Device;
class Session;
class VideoDataOutput;

// What a session asks of the device when it starts: the active format and the frame duration set
// as the minimum (an invalid time when none was set: the camera keeps its own rate).
struct StreamSettings {
  Device* device;
  const Format* format;  // none when the device has no formats
  media::Time frame_duration;
};

// What a back end does behind a device. Calls come from the thread that uses the device.
class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;
  // Opening an input: none on success, otherwise the error that says why.
  virtual core::Ref<Error> open_input() = 0;
  // Whether a session may take the device's input now (false: the device is busy elsewhere).
  virtual bool accepts_session() = 0;
  // Whether a session that holds the device's input may also take a video data output.
  virtual bool accepts_output() = 0;
  // Whether the device may be configured now.
  virtual bool lock_for_configuration() = 0;
  // Frames in the given format and at the given rate start flowing to output->deliver(), from any
  // thread of the back end's, until stop() has returned.
  virtual void start(Session* session, VideoDataOutput* output, const StreamSettings& settings) = 0;
  virtual void stop() = 0;
};

class Device final : public core::Counted<Device, core::fourcc("cdev")> {
 public:
  struct Attributes {
    core::Ref<core::String> unique_id;       // each may be none
    core::Ref<core::String> localized_name;
    core::Ref<core::String> model_id;
    DeviceType type = DeviceType::kBuiltInWideAngleCamera;
    std::vector<core::Ref<Format>> formats;  // in the device's order; the first is active
  };
  static core::Ref<Device> make(Attributes attributes, std::shared_ptr<DeviceDriver> driver);

  const core::String* unique_id() const { return attributes_.unique_id.get(); }
  const core::String* localized_name() const { return attributes_.localized_name.get(); }
  const core::String* model_id() const { return attributes_.model_id.get(); }
  DeviceType device_type() const { return attributes_.type; }
  const std::vector<core::Ref<Format>>& formats() const { return attributes_.formats; }
  DeviceDriver& driver() const { return *driver_; }

  // Configuration: lock, change, unlock. Locks do not nest; a lock held elsewhere is refused.
  bool lock_for_configuration();
  void unlock_for_configuration();
  bool is_locked_for_configuration() const;

  // Refused without the lock or for a format that is not one of the device's. A new active
  // format resets both frame durations to the format's own (invalid times here).
  std::optional<Refusal> set_active_format(Format* format);
  // Refused without the lock or for a duration outside the active format's rate ranges.
  std::optional<Refusal> set_active_video_min_frame_duration(const media::Time& duration);
  std::optional<Refusal> set_active_video_max_frame_duration(const media::Time& duration);

  Format* active_format() const;
  media::Time active_video_min_frame_duration() const;
  media::Time active_video_max_frame_duration() const;

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<Device, core::fourcc("cdev")>;
  Device(Attributes attributes, std::shared_ptr<DeviceDriver> driver);
  ~Device() = default;
  std::optional<Refusal> check_duration(const char* which, const media::Time& duration) const;

  const Attributes attributes_;
  const std::shared_ptr<DeviceDriver> driver_;
  mutable std::mutex mutex_;  // the configuration below is read by other threads (tests, back end)
  bool locked_ = false;
  Format* active_format_ = nullptr;
  media::Time min_frame_duration_ = media::kTimeInvalid;
  media::Time max_frame_duration_ = media::kTimeInvalid;
};

class DeviceInput final : public core::Counted<DeviceInput, core::fourcc("cdin")> {
 public:
  // An input for the device, or none with *error set to why it cannot be opened.
  static core::Ref<DeviceInput> make(Device* device, core::Ref<Error>* error);

  Device* device() const { return device_.get(); }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<DeviceInput, core::fourcc("cdin")>;
  explicit DeviceInput(core::Ref<Device> device) : device_(std::move(device)) {}
  ~DeviceInput() = default;
  core::Ref<Device> device_;
};

}  // namespace kavren::capture
