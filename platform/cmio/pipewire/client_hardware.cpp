// The client-side calls, answered from the PipeWire registry as this process sees it.
#include "../src/property_answer.h"
#include "client_feed.h"
#include "client_service.h"

namespace kavren::cmio {

using pipewire::ClientService;
using pipewire::Feed;

// Tries the ID as the system object, then as a device, then as a stream. An ID that is none of
// these gives kStatusBadObject, while a known object asked for something it does not answer gives
// kStatusUnknownProperty.
Status answer_property(ObjectID object, const PropertyAddress* address, PropertyAnswer* out) {
  if (Status status = check_address(address); status != kStatusOk) return status;
  // Taken only once the address has passed, since a session may have to connect and wait for the
  // server. Its lock is held to the return, so the loop cannot change the published devices while
  // they are copied out.
  ClientService::Session session;
  ClientService& service = session.service();
  const uint32_t selector = address->selector;
  if (object == kObjectSystemObject) {
    if (selector != kHardwarePropertyDevices) return kStatusUnknownProperty;
    for (const auto& device : service.published().devices()) out->ids.push_back(device.id);
    return kStatusOk;
  }
  if (const auto device = service.published().device(object)) {
    switch (selector) {
      case kDevicePropertyDeviceUID: *out = PropertyAnswer::of_text(device->uid); return kStatusOk;
      case kObjectPropertyName: *out = PropertyAnswer::of_text(device->name); return kStatusOk;
      case kDevicePropertyStreams: out->ids = device->streams; return kStatusOk;
      default: return kStatusUnknownProperty;
    }
  }
  if (const auto* stream = service.published().stream(object)) {
    if (selector != kObjectPropertyName) return kStatusUnknownProperty;
    *out = PropertyAnswer::of_text(stream->description);
    return kStatusOk;
  }
  return kStatusBadObject;
}

Status StreamCopyBufferQueue(ObjectID stream, StreamQueueAlteredProc queue_altered, void* ref_con,
                             core::Ref<media::SimpleQueue>* queue) {
  if (queue == nullptr) return kStatusIllegalOperation;
  ClientService::Session session;
  ClientService& service = session.service();
  const auto* node = service.published().stream(stream);
  if (node == nullptr) return kStatusBadObject;
  if (node->direction != StreamDirection::kSink) return kStatusIllegalOperation;
  auto* feed = service.feed(stream);
  // A feed that exists is kept: make_queue swaps its queue and callback and drops the frame in
  // hand, and an output stream already running goes on with frames from the new queue.
  if (feed == nullptr) feed = service.make_feed(*node);
  *queue = feed->make_queue(queue_altered, ref_con);
  return kStatusOk;
}

namespace {

// The feed of a sink stream of that device; status kStatusBadObject for a stream elsewhere.
Status sink_feed(ClientService& service, ObjectID device, ObjectID stream, Feed** out) {
  const auto* node = service.published().stream(stream);
  if (node == nullptr || node->device != device) return kStatusBadObject;
  if (node->direction != StreamDirection::kSink) return kStatusIllegalOperation;
  *out = service.feed(stream);
  // A feed made here has no queue yet. It can be started all the same: pump finds no frame, and
  // makes no output stream until StreamCopyBufferQueue has given it a queue and a frame is in it.
  if (*out == nullptr) *out = service.make_feed(*node);
  return kStatusOk;
}

}  // namespace

Status DeviceStartStream(ObjectID device, ObjectID stream) {
  ClientService::Session session;
  Feed* feed = nullptr;
  if (Status status = sink_feed(session.service(), device, stream, &feed); status != kStatusOk) return status;
  return feed->start();
}

Status DeviceStopStream(ObjectID device, ObjectID stream) {
  ClientService::Session session;
  Feed* feed = nullptr;
  if (Status status = sink_feed(session.service(), device, stream, &feed); status != kStatusOk) return status;
  // The feed itself stays in the service with its queue, so a later start sends the frames still
  // in it.
  feed->stop();
  return kStatusOk;
}

namespace {

// Lends the buffers of whichever sink stream this process feeds at the time.
class FeedLender final : public media::PixelBufferLender {
 public:
  Loan lend(int32_t width, int32_t height, core::Ref<media::PixelBuffer>* out) override {
    return ClientService::instance().lend(width, height, out);
  }
};

}  // namespace

core::Ref<media::PixelBufferPool> SinkPixelBufferPoolCreate(const core::Dictionary* buffer_attributes) {
  // One lender serves every pool, as it keeps no state: the feed is looked up at each loan, so a
  // pool may be made before a stream starts and kept after it stops.
  static const auto lender = std::make_shared<FeedLender>();
  return media::PixelBufferPool::make(nullptr, buffer_attributes, lender);
}

}  // namespace kavren::cmio
