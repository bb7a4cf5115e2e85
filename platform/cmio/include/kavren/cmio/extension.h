// The extension side of the camera service: the provider that is served to the system, its
// devices and their streams. Which back end serves them (in-process for tests, a media server for
// the shipped program) is chosen at link time; these objects are the same for both.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/cmio/sources.h"
#include "kavren/core/uuid.h"
#include "kavren/dispatch/queue.h"
#include "kavren/media/sample_buffer.h"

namespace kavren::cmio {

// Object IDs of the client side; the system object is 1, devices and streams get theirs when made.
using ObjectID = uint32_t;

class Device;
class Stream;

class Provider final : public core::Counted<Provider, core::fourcc("cmpv")> {
 public:
  // client_queue none: the service makes a serial queue of its own for every source call.
  static core::Ref<Provider> make(std::weak_ptr<ProviderSource> source, dispatch::Queue* client_queue);

  // Adds a device (once); false with an error when it is already added here or elsewhere.
  bool add_device(Device* device, core::Ref<Error>* error);
  std::vector<core::Ref<Device>> devices() const;

  std::shared_ptr<ProviderSource> source() const { return source_.lock(); }
  dispatch::Queue* client_queue() const { return client_queue_.get(); }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<Provider, core::fourcc("cmpv")>;
  Provider(std::weak_ptr<ProviderSource> source, core::Ref<dispatch::Queue> queue)
      : source_(std::move(source)), client_queue_(std::move(queue)) {}
  ~Provider() = default;
  std::weak_ptr<ProviderSource> source_;
  core::Ref<dispatch::Queue> client_queue_;
  mutable std::mutex mutex_;
  std::vector<core::Ref<Device>> devices_;
};

// Serves the provider to the system: its devices (present and added later) become visible to
// clients.
void start_service(Provider* provider);

class Device final : public core::Counted<Device, core::fourcc("cmdv")> {
 public:
  // legacy_device_id may be none.
  static core::Ref<Device> make(std::string_view localized_name, const core::Uuid* device_id,
                                std::string_view legacy_device_id, std::weak_ptr<DeviceSource> source);

  // Adds a stream (once); false with an error when it is already added here or elsewhere.
  bool add_stream(Stream* stream, core::Ref<Error>* error);
  std::vector<core::Ref<Stream>> streams() const;

  const std::string& localized_name() const { return name_; }
  const core::Uuid* device_id() const { return id_.get(); }
  const std::string& legacy_device_id() const { return legacy_id_; }
  std::shared_ptr<DeviceSource> source() const { return source_.lock(); }
  ObjectID object_id() const { return object_id_; }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<Device, core::fourcc("cmdv")>;
  friend class Provider;
  Device(std::string name, core::Ref<core::Uuid> id, std::string legacy, std::weak_ptr<DeviceSource> source);
  ~Device() = default;
  std::string name_;
  core::Ref<core::Uuid> id_;
  std::string legacy_id_;
  std::weak_ptr<DeviceSource> source_;
  ObjectID object_id_;
  mutable std::mutex mutex_;
  std::atomic<bool> added_{false};  // to a provider
  std::vector<core::Ref<Stream>> streams_;
};

enum class StreamDirection : int32_t { kSource = 0, kSink = 1 };
enum class StreamClockType : int32_t { kHostTime = 0, kLinked = 1, kCustom = 2 };

// Discontinuity flags of a sent or consumed sample buffer.
inline constexpr uint32_t kDiscontinuityNone = 0;

// What a sink stream tells its client once a buffer is consumed.
struct ScheduledOutput {
  uint64_t sequence_number;
  uint64_t host_time_ns;
};

// The completion of one consume request: the sample buffer (none when the client had nothing
// queued, or on error), its sequence number, discontinuity flags, whether the client has further
// buffers queued, and an error or none. Objects are valid for the call; retain to keep them.
using ConsumeCompletion = std::function<void(media::SampleBuffer* sample, uint64_t sequence_number,
                                             uint32_t discontinuity, bool has_more, Error* error)>;

class Stream final : public core::Counted<Stream, core::fourcc("cmst")> {
 public:
  static core::Ref<Stream> make(std::string_view localized_name, const core::Uuid* stream_id,
                                StreamDirection direction, StreamClockType clock_type,
                                std::weak_ptr<StreamSource> source);

  // Source streams: delivers a frame to the clients that receive the stream.
  void send_sample_buffer(media::SampleBuffer* sample, uint32_t discontinuity, uint64_t host_time_ns);
  // Sink streams: asks for the client's next queued sample buffer. Returns at once; the completion
  // runs once, later, on a queue of the service.
  void consume_sample_buffer(Client* client, ConsumeCompletion completion);
  // Sink streams: tells the clients a buffer was consumed.
  void notify_scheduled_output_changed(const ScheduledOutput& output);
  // Source streams: a pixel buffer pool (buffer attributes as media::PixelBufferPool::make takes
  // them; none when they are not valid) for the frames sent on this stream. Where the service
  // carries frames in buffers of its own, it lends those of the stream while they have the pool's
  // size: a frame made in one is sent without a further copy, and while every one is with the
  // clients a new buffer fails with kStatusWouldExceedAllocationThreshold. Otherwise, and for
  // a sink stream, its buffers are its own.
  core::Ref<media::PixelBufferPool> make_pixel_buffer_pool(const core::Dictionary* buffer_attributes);
  // Tells clients that properties changed: key -> PropertyState.
  void notify_properties_changed(const core::Dictionary* states);

  const std::string& localized_name() const { return name_; }
  const core::Uuid* stream_id() const { return id_.get(); }
  StreamDirection direction() const { return direction_; }
  StreamClockType clock_type() const { return clock_type_; }
  std::shared_ptr<StreamSource> source() const { return source_.lock(); }
  ObjectID object_id() const { return object_id_; }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<Stream, core::fourcc("cmst")>;
  friend class Device;
  Stream(std::string name, core::Ref<core::Uuid> id, StreamDirection direction, StreamClockType clock_type,
         std::weak_ptr<StreamSource> source);
  ~Stream() = default;
  std::string name_;
  core::Ref<core::Uuid> id_;
  StreamDirection direction_;
  StreamClockType clock_type_;
  std::weak_ptr<StreamSource> source_;
  ObjectID object_id_;
  std::atomic<bool> added_{false};  // to a device
};

}  // namespace kavren::cmio
