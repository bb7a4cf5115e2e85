// Providers, devices and streams: the objects an extension builds and publishes. What reaches
// clients goes through the back end linked into the program.
#include <atomic>

#include "backend.h"
#include "kavren/cmio/extension.h"
#include "kavren/core/format.h"

namespace kavren::cmio {
namespace {

// Devices and streams are numbered from 2 up: 1 is the system object, 0 means none.
ObjectID next_object_id() {
  // Devices and streams draw from this one counter, so a device made first gets 2 and a stream
  // made next gets 3. The atomic step gives two threads different numbers without a lock.
  static std::atomic<ObjectID> next{2};
  return next.fetch_add(1);
}

// Takes a new reference, so the caller keeps its own. The cast is needed because Ref holds a
// non-const pointer.
core::Ref<core::Uuid> retained(const core::Uuid* id) {
  return core::Ref<core::Uuid>::retain(const_cast<core::Uuid*>(id));
}

// Appends an object to its owner's list once in the object's life; false with an error for none or
// an object already added (here or to another owner).
template <class T>
bool add_once(T* object, std::atomic<bool>* added, const char* kind, std::mutex& mutex,
              std::vector<core::Ref<T>>& list, core::Ref<Error>* error) {
  // This test must come first: for a null object the callers pass a null flag as well, and the
  // code below uses both.
  if (object == nullptr) {
    set_error(error, kStatusIllegalOperation, std::string("no ") + kind);
    return false;
  }
  // The exchange tests and sets the flag in one step, so of two threads adding the same object,
  // even to different owners, just one gets through. The owners' mutexes could not ensure that,
  // since each guards only its own list. A failed second add leaves the flag set and the list as
  // it was.
  if (added->exchange(true)) {
    set_error(error, kStatusIllegalOperation, std::string(kind) + " " + object->localized_name() + " was already added");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  list.push_back(core::Ref<T>::retain(object));
  return true;
}

}  // namespace

// ---- Provider

core::Ref<Provider> Provider::make(std::weak_ptr<ProviderSource> source, dispatch::Queue* client_queue) {
  // A queue passed in gains a reference and may be shared with its caller; without one the
  // provider gets a serial queue of its own.
  core::Ref<dispatch::Queue> queue = client_queue != nullptr ? core::Ref<dispatch::Queue>::retain(client_queue)
                                                             : dispatch::Queue::make_serial("cmio.provider.client");
  return core::Ref<Provider>::adopt(new Provider(std::move(source), std::move(queue)));
}

// The flag's address is formed only for a real device; add_once turns the null case into an error.
bool Provider::add_device(Device* device, core::Ref<Error>* error) {
  return add_once(device, device != nullptr ? &device->added_ : nullptr, "device", mutex_, devices_, error);
}

// Returns a copy made under the lock, holding its own references, so a caller can walk it while
// another thread adds a device.
std::vector<core::Ref<Device>> Provider::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

// Counts through devices(), which takes mutex_, so this must not be called with that mutex held.
void Provider::describe(const core::Object* self, std::string* out) {
  *out = core::format("provider with %zu device(s)", static_cast<const Provider*>(self)->devices().size());
}

// A null provider is ignored here, before the back end sees it.
void start_service(Provider* provider) {
  if (provider != nullptr) backend::service_started(provider);
}

// ---- Device

Device::Device(std::string name, core::Ref<core::Uuid> id, std::string legacy, std::weak_ptr<DeviceSource> source)
    : name_(std::move(name)), id_(std::move(id)), legacy_id_(std::move(legacy)), source_(std::move(source)),
      object_id_(next_object_id()) {}

// Gives none without an ID, because describe dereferences id_ unchecked. The source is held
// weakly: the device does not keep it alive, so whoever made it must.
core::Ref<Device> Device::make(std::string_view localized_name, const core::Uuid* device_id,
                               std::string_view legacy_device_id, std::weak_ptr<DeviceSource> source) {
  if (device_id == nullptr) return nullptr;
  return core::Ref<Device>::adopt(new Device(std::string(localized_name), retained(device_id),
                                             std::string(legacy_device_id), std::move(source)));
}

// Follows the same path as Provider::add_device: a stream belongs to one device at most, and
// adding it again, even to the same device, fails with an error.
bool Device::add_stream(Stream* stream, core::Ref<Error>* error) {
  return add_once(stream, stream != nullptr ? &stream->added_ : nullptr, "stream", mutex_, streams_, error);
}

// A snapshot like Provider::devices: streams added later do not show up in it.
std::vector<core::Ref<Stream>> Device::streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_;
}

// Reads only what the constructor filled in, so unlike the provider's description it takes no
// lock.
void Device::describe(const core::Object* self, std::string* out) {
  const auto* d = static_cast<const Device*>(self);
  *out = core::format("device \"%s\" %s (object %u)", d->name_.c_str(), d->id_->text().c_str(), d->object_id_);
}

// ---- Stream

Stream::Stream(std::string name, core::Ref<core::Uuid> id, StreamDirection direction, StreamClockType clock_type,
               std::weak_ptr<StreamSource> source)
    : name_(std::move(name)), id_(std::move(id)), direction_(direction), clock_type_(clock_type),
      source_(std::move(source)), object_id_(next_object_id()) {}

// Gives none without an ID, as Device::make does. Since the source is only weakly held, it can go
// away before the stream; StreamStarts then answers kStatusBadObject instead of calling it.
core::Ref<Stream> Stream::make(std::string_view localized_name, const core::Uuid* stream_id,
                               StreamDirection direction, StreamClockType clock_type,
                               std::weak_ptr<StreamSource> source) {
  if (stream_id == nullptr) return nullptr;
  return core::Ref<Stream>::adopt(
      new Stream(std::string(localized_name), retained(stream_id), direction, clock_type, std::move(source)));
}

// Frames leave only through source streams. A null sample or a call on a sink is dropped without
// an error, so the caller gets no sign of it.
void Stream::send_sample_buffer(media::SampleBuffer* sample, uint32_t discontinuity, uint64_t host_time_ns) {
  if (sample != nullptr && direction_ == StreamDirection::kSource) {
    backend::sample_sent(this, sample, discontinuity, host_time_ns);
  }
}

// Only a source stream asks the back end for a lender, since only its frames are sent out; a
// sink's pool is made with none.
core::Ref<media::PixelBufferPool> Stream::make_pixel_buffer_pool(const core::Dictionary* buffer_attributes) {
  return media::PixelBufferPool::make(
      nullptr, buffer_attributes, direction_ == StreamDirection::kSource ? backend::pool_lender(this) : nullptr);
}

// With an empty completion nothing is requested from the back end, as the result would have
// nowhere to go.
void Stream::consume_sample_buffer(Client* client, ConsumeCompletion completion) {
  if (completion) backend::consume(this, client, std::move(completion));
}

void Stream::notify_scheduled_output_changed(const ScheduledOutput& output) {
  backend::scheduled_output_changed(this, output);
}

// Null states are dropped here, so the back end is called only with a dictionary.
void Stream::notify_properties_changed(const core::Dictionary* states) {
  if (states != nullptr) backend::properties_changed(this, states);
}

// Any direction other than kSink is printed as source.
void Stream::describe(const core::Object* self, std::string* out) {
  const auto* s = static_cast<const Stream*>(self);
  *out = core::format("%s stream \"%s\" %s (object %u)", s->direction_ == StreamDirection::kSink ? "sink" : "source",
                      s->name_.c_str(), s->id_->text().c_str(), s->object_id_);
}

}  // namespace kavren::cmio
