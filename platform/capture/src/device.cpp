// Formats, devices and their configuration, device inputs.
#include "kavren/capture/device.h"

#include <algorithm>
#include <cmath>

#include "kavren/core/format.h"

namespace kavren::capture {
namespace {

// Rates within a thousandth of a frame per second count as equal: durations are whole fractions,
// rate ranges are decimals such as 29.97.
constexpr double kRateSlack = 1e-3;

// Gives for instance "5-29.97 fps, 60-60 fps", used in descriptions and in refusals.
std::string describe_ranges(const std::vector<FrameRateRange>& ranges) {
  if (ranges.empty()) return "none";
  std::string out;
  for (const auto& r : ranges) {
    if (!out.empty()) out += ", ";
    out += core::format("%g-%g fps", r.min_frame_rate, r.max_frame_rate);
  }
  return out;
}

}  // namespace

// ---- Format

core::Ref<Format> Format::make(int32_t width, int32_t height, std::vector<FrameRateRange> ranges) {
  auto description = media::FormatDescription::make_video(media::kPixelFormatBGRA, width, height);
  // The null result is passed on to the caller; Device::make() drops such entries from its list.
  if (!description) return nullptr;
  return core::Ref<Format>::adopt(new Format(std::move(description), std::move(ranges)));
}

// Takes the duration as a rate and looks for a range that holds it. With a range up to 29.97,
// 1001/30000 s is 29.97003 fps and passes thanks to the slack, while 1/30 s is 30 fps and fails.
bool Format::supports_frame_duration(const media::Time& duration) const {
  const double length = media::seconds(duration);
  // Written as a negation so that NaN is turned away along with zero and negative lengths.
  if (!(length > 0)) return false;
  const double rate = 1.0 / length;
  return std::any_of(ranges_.begin(), ranges_.end(), [rate](const FrameRateRange& r) {
    return rate >= r.min_frame_rate - kRateSlack && rate <= r.max_frame_rate + kRateSlack;
  });
}

void Format::describe(const core::Object* self, std::string* out) {
  const auto* f = static_cast<const Format*>(self);
  const media::Dimensions d = f->description_->dimensions();
  *out = core::format("%dx%d BGRA, %s", d.width, d.height, describe_ranges(f->ranges_).c_str());
}

// ---- Device

Device::Device(Attributes attributes, std::shared_ptr<DeviceDriver> driver)
    : attributes_(std::move(attributes)), driver_(std::move(driver)) {
  // The first format is active from the start. The pointer is borrowed from attributes_.formats,
  // which keeps the format alive; a device without formats has a null active format.
  if (!attributes_.formats.empty()) active_format_ = attributes_.formats.front().get();
}

core::Ref<Device> Device::make(Attributes attributes, std::shared_ptr<DeviceDriver> driver) {
  if (!driver) return nullptr;
  // Null formats go before the device is built, since later code calls into the active format and
  // takes null to mean that there is none.
  auto& formats = attributes.formats;
  formats.erase(std::remove_if(formats.begin(), formats.end(), [](const auto& f) { return !f; }),
                formats.end());
  return core::Ref<Device>::adopt(new Device(std::move(attributes), std::move(driver)));
}

// The lock is a flag, not a count: a second call fails until unlock_for_configuration(), even for
// the same caller. The driver is asked with mutex_ held, so it must not call back into a method
// that takes it.
bool Device::lock_for_configuration() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (locked_ || !driver_->lock_for_configuration()) return false;
  locked_ = true;
  return true;
}

// Clears the flag without telling the driver; the format and durations set meanwhile stay in
// force.
void Device::unlock_for_configuration() {
  std::lock_guard<std::mutex> lock(mutex_);
  locked_ = false;
}

bool Device::is_locked_for_configuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locked_;
}

std::optional<Refusal> Device::set_active_format(Format* format) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_) return Refusal{"set_active_format: the device is not locked for configuration"};
  const auto& formats = attributes_.formats;
  // Formats are matched by address, so an equal one made elsewhere is refused, and so is null.
  if (std::none_of(formats.begin(), formats.end(), [format](const auto& f) { return f.get() == format; })) {
    return Refusal{"set_active_format: the format is not one of the device's"};
  }
  active_format_ = format;
  // The durations were checked against the old format's ranges and may not fit the new one, so
  // they have to be set again after the format.
  min_frame_duration_ = media::kTimeInvalid;
  max_frame_duration_ = media::kTimeInvalid;
  return std::nullopt;
}

// Takes no lock itself: the caller must hold mutex_ and keep it until the duration is stored, or
// the format could change between check and store. `which` names the calling setter in the
// refusal.
std::optional<Refusal> Device::check_duration(const char* which, const media::Time& duration) const {
  if (!locked_) return Refusal{core::format("%s: the device is not locked for configuration", which)};
  if (active_format_ == nullptr || !active_format_->supports_frame_duration(duration)) {
    return Refusal{core::format(
        "%s: unsupported frame duration %lld/%d s; the active format supports %s", which,
        static_cast<long long>(duration.value), duration.timescale,
        active_format_ ? describe_ranges(active_format_->video_supported_frame_rate_ranges()).c_str()
                       : "no rates")};
  }
  return std::nullopt;
}

// The shortest duration stands for the highest rate: 1/30 s means at most 30 fps. A refusal leaves
// the earlier value in place.
std::optional<Refusal> Device::set_active_video_min_frame_duration(const media::Time& duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto refusal = check_duration("set_active_video_min_frame_duration", duration)) return refusal;
  min_frame_duration_ = duration;
  return std::nullopt;
}

std::optional<Refusal> Device::set_active_video_max_frame_duration(const media::Time& duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto refusal = check_duration("set_active_video_max_frame_duration", duration)) return refusal;
  max_frame_duration_ = duration;
  return std::nullopt;
}

// The result is borrowed and stays valid as long as the device does; it is null when the device
// has no formats.
Format* Device::active_format() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_format_;
}

media::Time Device::active_video_min_frame_duration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return min_frame_duration_;
}

media::Time Device::active_video_max_frame_duration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_frame_duration_;
}

void Device::describe(const core::Object* self, std::string* out) {
  const auto* d = static_cast<const Device*>(self);
  *out = core::format("capture device %@ (%@)", d->localized_name(), d->unique_id());
}

// ---- DeviceInput

core::Ref<DeviceInput> DeviceInput::make(Device* device, core::Ref<Error>* error) {
  if (device == nullptr) {
    if (error != nullptr) *error = Error::make(core::kStatusInvalidArgument, "no device");
    return nullptr;
  }
  // The driver opens first, so no input object exists for a camera that cannot be opened. A null
  // error from it means success, and the caller's `error` is then left untouched.
  if (core::Ref<Error> failure = device->driver().open_input()) {
    if (error != nullptr) *error = std::move(failure);
    return nullptr;
  }
  // The input holds its own reference, which keeps the device alive after the caller lets go.
  return core::Ref<DeviceInput>::adopt(new DeviceInput(core::Ref<Device>::retain(device)));
}

void DeviceInput::describe(const core::Object* self, std::string* out) {
  *out = "input of " + core::description(static_cast<const DeviceInput*>(self)->device_.get());
}

}  // namespace kavren::capture
