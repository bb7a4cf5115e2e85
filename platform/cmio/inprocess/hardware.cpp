// The client-side calls, answered by the in-process service.
#include <string>
#include <vector>

#include "../src/property_answer.h"
#include "service.h"

namespace kavren::cmio {
namespace {

using inprocess::Located;
using inprocess::Service;

using Answer = PropertyAnswer;

Answer text(std::string value) { return PropertyAnswer::of_text(std::move(value)); }

template <class T>
Answer ids_of(const std::vector<T>& objects) {
  Answer a;
  for (const auto& o : objects) a.ids.push_back(o->object_id());
  return a;
}

}  // namespace

// Nothing is written to *out on an error return. The address is checked first, then the object is
// tried as the system object, as a device and as a stream, and an ID that matches none of them
// gives kStatusBadObject. A known object asked for a property it doesn't have gives
// kStatusUnknownProperty instead.
Status answer_property(ObjectID object, const PropertyAddress* address, PropertyAnswer* out) {
  if (Status status = check_address(address); status != kStatusOk) return status;
  auto& service = Service::instance();
  const uint32_t selector = address->selector;
  if (object == kObjectSystemObject) {
    if (selector != kHardwarePropertyDevices) return kStatusUnknownProperty;
    for (auto& found : service.visible_devices()) out->ids.push_back(found.device->object_id());
    return kStatusOk;
  }
  // The lookup goes through the visible devices, so a device a test made absent falls through to
  // the stream lookup and is answered as a bad object, and so are its streams.
  if (Located found = service.find_device(object); found.device) {
    switch (selector) {
      case kDevicePropertyDeviceUID: *out = text(found.device->device_id()->text()); return kStatusOk;
      case kObjectPropertyName: *out = text(found.device->localized_name()); return kStatusOk;
      case kDevicePropertyStreams: *out = ids_of(found.device->streams()); return kStatusOk;
      default: return kStatusUnknownProperty;
    }
  }
  if (Located found = service.find_stream(object); found.stream) {
    if (selector != kObjectPropertyName) return kStatusUnknownProperty;
    *out = text(found.stream->localized_name());
    return kStatusOk;
  }
  return kStatusBadObject;
}

namespace {

// The stream, when it belongs to that device.
Located stream_of_device(ObjectID device, ObjectID stream) {
  // A stream that exists on another device yields the same empty result as an unknown one, so
  // callers test only found.stream. The device may be dereferenced after that test because
  // find_stream fills in all three members together.
  Located found = Service::instance().find_stream(stream);
  if (!found.stream || found.device->object_id() != device) return {};
  return found;
}

// Runs a start or stop for the calling client on the provider's client queue, where the stream
// sources are called.
template <class Body>
Status on_client_queue(const Located& found, Body body) {
  // The client comes from a thread-local, so it is resolved here on the caller's thread and handed
  // to the body as an argument. The connection is made before the body is queued because connect
  // runs its own sync on the same client queue and must not be nested inside this one.
  auto& service = Service::instance();
  Client* client = service.current_client();
  if (Status status = service.connect(found.provider.get(), client); status != kStatusOk) return status;
  Status status = kStatusOk;
  // The block writes to a local by reference, which holds only because sync returns after the
  // block has run.
  found.provider->client_queue()->sync([&] { status = body(client); });
  return status;
}

}  // namespace

// A scripted status wins over every other check, including the one for a null queue pointer. The
// client is connected before a queue is made, so a refused client leaves no queue behind and
// *queue stays unchanged.
Status StreamCopyBufferQueue(ObjectID stream, StreamQueueAlteredProc queue_altered, void* ref_con,
                             core::Ref<media::SimpleQueue>* queue) {
  auto& service = Service::instance();
  if (Status status = service.injected(testing::Call::kCopyBufferQueue); status != kStatusOk) return status;
  if (queue == nullptr) return kStatusIllegalOperation;
  Located found = service.find_stream(stream);
  if (!found.stream) return kStatusBadObject;
  Client* client = service.current_client();
  if (Status status = service.connect(found.provider.get(), client); status != kStatusOk) return status;

  // Shared ownership lets sample_sent and answer copy the pointer under the lock and go on using
  // the queue after releasing it, even if it is replaced or dropped meanwhile.
  auto cq = std::make_shared<inprocess::ClientQueue>();
  cq->client = core::Ref<Client>::retain(client);
  cq->queue = media::SimpleQueue::make(found.stream->direction() == StreamDirection::kSink
                                           ? testing::kSinkBufferQueueCapacity
                                           : testing::kSourceBufferQueueCapacity);
  cq->altered = queue_altered;
  cq->ref_con = ref_con;
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    auto& queues = service.stream_state(stream).queues;
    // A client has at most one queue per stream: asking again replaces the earlier one, matched by
    // client ID and not by object. The old queue stays valid for whoever holds a reference but
    // gets no further frames.
    std::erase_if(queues, [&](const auto& q) { return q->client->client_id() == client->client_id(); });
    queues.push_back(cq);
  }
  *queue = cq->queue;
  return kStatusOk;
}

// The scripted status is returned before the stream is looked up or the client connected, so an
// injected failure has no side effects on the provider.
Status DeviceStartStream(ObjectID device, ObjectID stream) {
  if (Status status = Service::instance().injected(testing::Call::kStartStream); status != kStatusOk) return status;
  Located found = stream_of_device(device, stream);
  if (!found.stream) return kStatusBadObject;
  // The call into starts is made inside the queue block, which keeps its bookkeeping on the
  // provider's client queue, as it is for stop and disconnect.
  return on_client_queue(found, [&](Client* client) { return Service::instance().starts.start(found.stream.get(), client); });
}

Status DeviceStopStream(ObjectID device, ObjectID stream) {
  if (Status status = Service::instance().injected(testing::Call::kStopStream); status != kStatusOk) return status;
  Located found = stream_of_device(device, stream);
  if (!found.stream) return kStatusBadObject;
  return on_client_queue(found, [&](Client* client) { return Service::instance().starts.stop(found.stream.get(), client); });
}

namespace {

// The in-process service hands a sink's frames over by reference: the pool's buffers are its own,
// unless a test has every buffer on its way.
class ScriptedLender final : public media::PixelBufferLender {
 public:
  // The output reference is never written, since neither answer carries a buffer. The flag is
  // atomic and is read on each call, so a test can switch it while pools already exist.
  Loan lend(int32_t, int32_t, core::Ref<media::PixelBuffer>*) override {
    return Service::instance().sink_buffers_all_out ? Loan::kNoneFree : Loan::kNothingToLend;
  }
};

}  // namespace

core::Ref<media::PixelBufferPool> SinkPixelBufferPoolCreate(const core::Dictionary* buffer_attributes) {
  // One lender serves every pool; it can be shared because it holds no state of its own.
  static const auto lender = std::make_shared<ScriptedLender>();
  return media::PixelBufferPool::make(nullptr, buffer_attributes, lender);
}

}  // namespace kavren::cmio
