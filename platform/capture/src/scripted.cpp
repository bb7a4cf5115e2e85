// The scripted back end: one process-wide registry of cameras, permission and prompt that tests
// set up, and a driver per camera that does what its script says.
#include "kavren/capture/scripted.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "kavren/capture/notifications.h"
#include "kavren/dispatch/queue.h"

namespace kavren::capture::scripted {

namespace {
constexpr int32_t kErrorCannotOpen = -300;  // the code of a scripted input failure

// Absent text becomes null rather than an empty string; device_with_unique_id() passes over
// devices whose id is null.
core::Ref<core::String> optional_string(const std::optional<std::string>& text) {
  return text ? core::String::make(*text) : nullptr;
}
}  // namespace

// Shared between the Device, which calls it as its driver, and the Camera handle, through which a
// test steers and inspects it. mutex_ guards everything that changes; the script is const, so
// accepts_session() and accepts_output() read it without the lock.
class Driver final : public DeviceDriver {
 public:
  explicit Driver(CameraScript script) : script_(std::move(script)) {}

  core::Ref<Error> open_input() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Failed attempts are not counted: inputs_opened() tells only of those that succeeded.
    if (script_.input_error) return Error::make(kErrorCannotOpen, *script_.input_error);
    ++inputs_opened_;
    return nullptr;
  }
  bool accepts_session() override { return !script_.busy; }
  bool accepts_output() override { return !script_.refuses_output; }
  bool lock_for_configuration() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_.lock_fails) return false;
    ++locks_granted_;
    return true;
  }
  void start(Session* session, VideoDataOutput* output, const StreamSettings& settings) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once unplugged, a start is ignored without an error: running() stays false and
    // started_with() keeps the earlier settings.
    if (unplugged_) return;
    started_ = settings;
    session_ = session;
    output_ = core::Ref<VideoDataOutput>::retain(output);
    // stop() clears output_ but not this one, so that wait_delivered() can still drain frames
    // handed over before the stop.
    last_output_ = output_;
  }
  // Waits for a deliver() in progress, since both hold mutex_. The settings of the last start
  // remain readable.
  void stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = nullptr;
    output_ = nullptr;
  }

  bool running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(output_);
  }
  int inputs_opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_opened_;
  }
  int locks_granted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locks_granted_;
  }
  std::optional<StreamSettings> started_with() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

  // Held under the lock, so that once stop() has returned no frame is handed over any more.
  VideoDataOutput::Delivery deliver(Device* device, media::SampleBuffer* sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The result is the same here as for an output without a delegate; use running() to tell the
    // two apart.
    if (!output_) return VideoDataOutput::Delivery::kNoDelegate;
    return output_->deliver(sample, Connection{device});
  }
  void wait_delivered() {
    core::Ref<VideoDataOutput> output;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      output = last_output_;
    }
    // Drained without the lock: work that is being waited for may itself stop the camera, which
    // needs mutex_.
    if (output) output->drain();
  }
  void unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing sets this back, so an unplugged camera stays dead; a test that plugs it in again
    // adds a new one.
    unplugged_ = true;
    session_ = nullptr;
    output_ = nullptr;
  }
  // The running session with a reference, so it outlives a post made outside the lock.
  core::Ref<Session> running_session() {
    // session_ is a bare pointer that stop() may clear from another thread, so the reference is
    // taken while the lock is held.
    std::lock_guard<std::mutex> lock(mutex_);
    return core::Ref<Session>::retain(session_);
  }

 private:
  const CameraScript script_;
  mutable std::mutex mutex_;
  Session* session_ = nullptr;  // set between start() and stop(); the session stops us first
  core::Ref<VideoDataOutput> output_;
  core::Ref<VideoDataOutput> last_output_;
  std::optional<StreamSettings> started_;
  int inputs_opened_ = 0;
  int locks_granted_ = 0;
  bool unplugged_ = false;
};

namespace {

// What tests set up and what the back end reports, all under one mutex. reset() repeats these
// starting values by hand, so a new field or a changed default must be entered there too.
struct Registry {
  std::mutex mutex;
  std::vector<core::Ref<Device>> devices;
  int32_t status = kAuthorizationNotDetermined;
  PromptAnswer answer = PromptAnswer::kNever;
  std::vector<std::function<void(bool)>> open_prompts;
  int prompts = 0;
  std::tuple<int, int, int> os_version{14, 0, 0};
  std::vector<DeviceType> last_types;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

// Calls a permission handler later, on a platform thread, as the system does.
void answer_later(std::function<void(bool)> handler, bool granted) {
  // The handler runs outside the registry's lock and may therefore ask for the status or request
  // access again.
  dispatch::global_queue()->async([handler = std::move(handler), granted] { handler(granted); });
}

}  // namespace

// ---- Camera

bool Camera::running() const { return driver_->running(); }
int Camera::inputs_opened() const { return driver_->inputs_opened(); }
int Camera::locks_granted() const { return driver_->locks_granted(); }
std::optional<StreamSettings> Camera::started_with() const { return driver_->started_with(); }

VideoDataOutput::Delivery Camera::deliver(media::PixelBuffer* image) {
  auto description = media::FormatDescription::make_for_image(image);
  const media::SampleTiming timing{media::kTimeInvalid, media::host_time_now(), media::kTimeInvalid};
  auto sample = media::SampleBuffer::make_ready(image, description.get(), timing);
  // An image that no sample can be made of is never offered to the driver.
  if (!sample) return VideoDataOutput::Delivery::kNoDelegate;
  return deliver_sample(sample.get());
}

// Passes the sample on as it is, so a test can choose its timing; deliver() stamps the current
// host time instead.
VideoDataOutput::Delivery Camera::deliver_sample(media::SampleBuffer* sample) {
  return driver_->deliver(device_.get(), sample);
}

void Camera::wait_delivered() { driver_->wait_delivered(); }

// The order matters: the device leaves the registry first, then the frames stop, and only then are
// observers told. An observer that looks for cameras no longer finds this one. No lock is held
// during the post, so it may call the registry freely.
void Camera::unplug() {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::erase_if(r.devices, [this](const auto& d) { return d.get() == device_.get(); });
  }
  driver_->unplug();
  post_device_disconnected(device_.get());
}

// Only posts the notification; the driver keeps running. Returns false, with nothing posted, when
// no session is using the camera.
bool Camera::raise_runtime_error(const std::string& description) {
  core::Ref<Session> session = driver_->running_session();
  if (!session) return false;
  post_session_runtime_error(session.get(), Error::make(kErrorCannotOpen, description).get());
  return true;
}

// ---- Control

void reset() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.devices.clear();
  r.status = kAuthorizationNotDetermined;
  r.answer = PromptAnswer::kNever;
  r.open_prompts.clear();
  r.prompts = 0;
  r.os_version = {14, 0, 0};
  r.last_types.clear();
}

Camera add_camera(const CameraScript& script) {
  Device::Attributes attributes;
  attributes.unique_id = optional_string(script.unique_id);
  attributes.localized_name = optional_string(script.localized_name);
  attributes.model_id = optional_string(script.model_id);
  attributes.type = script.type;
  for (const FormatScript& f : script.formats) {
    // A size that no format can be made for gives a null entry, which Device::make() removes.
    attributes.formats.push_back(Format::make(f.width, f.height, f.ranges));
  }
  auto driver = std::make_shared<Driver>(script);
  core::Ref<Device> device = Device::make(std::move(attributes), driver);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The registry and the returned handle each hold a reference, so the camera can be discovered
  // even if the handle is thrown away.
  r.devices.push_back(device);
  return Camera(std::move(device), std::move(driver));
}

// Changes the stored status only: prompts that are open keep waiting for answer_prompt().
void set_authorization_status(int32_t status) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.status = status;
}

// Applies to requests made from now on, not to prompts already open.
void set_prompt_answer(PromptAnswer answer) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.answer = answer;
}

void answer_prompt(bool granted) {
  std::vector<std::function<void(bool)>> handlers;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The status is set before any handler is queued, so a handler that reads it sees the answer.
    // It changes even when no prompt is open.
    r.status = granted ? kAuthorizationAuthorized : kAuthorizationDenied;
    // Taking the whole list under the lock makes sure that each handler is answered once.
    handlers.swap(r.open_prompts);
  }
  for (auto& handler : handlers) answer_later(std::move(handler), granted);
}

// Counts requests made while the status was undetermined, whether or not they were answered at
// once. Two requests left open count as 2, though one answer_prompt() settles both.
int prompts_shown() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.prompts;
}

void set_os_version(int major, int minor, int patch) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.os_version = {major, minor, patch};
}

// The types of the latest discover_devices() call; empty if there was none since reset().
std::vector<DeviceType> last_discovery_types() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.last_types;
}

}  // namespace kavren::capture::scripted

// ---- The back end's side of backend.h

namespace kavren::capture {

using scripted::PromptAnswer;
using scripted::registry;

int32_t authorization_status() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.status;
}

void request_access(std::function<void(bool granted)> handler) {
  auto& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  // Only an undetermined status prompts. With kGrant the first request counts one prompt and
  // settles the status, so a second is answered without another.
  if (r.status == kAuthorizationNotDetermined) {
    ++r.prompts;
    if (r.answer == PromptAnswer::kNever) {
      r.open_prompts.push_back(std::move(handler));
      return;
    }
    r.status = r.answer == PromptAnswer::kGrant ? kAuthorizationAuthorized : kAuthorizationDenied;
  }
  // Any settled status other than authorized is answered with false.
  const bool granted = r.status == kAuthorizationAuthorized;
  lock.unlock();
  scripted::answer_later(std::move(handler), granted);
}

bool os_version_at_least(int major, int minor, int patch) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Tuples compare from the left: 14.0.0 is at least 13.6.1, because 14 > 13 decides, but not at
  // least 14.0.1.
  return r.os_version >= std::make_tuple(major, minor, patch);
}

// Results come in the order the cameras were added, not in that of `types`; an empty list of types
// finds nothing. The types are recorded even then.
std::vector<core::Ref<Device>> discover_devices(const std::vector<DeviceType>& types) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.last_types = types;
  std::vector<core::Ref<Device>> found;
  for (const auto& d : r.devices) {
    if (std::find(types.begin(), types.end(), d->device_type()) != types.end()) found.push_back(d);
  }
  return found;
}

// If two cameras share an id, the one added first is returned.
core::Ref<Device> device_with_unique_id(std::string_view unique_id) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& d : r.devices) {
    if (d->unique_id() != nullptr && d->unique_id()->utf8() == unique_id) return d;
  }
  return nullptr;
}

}  // namespace kavren::capture
