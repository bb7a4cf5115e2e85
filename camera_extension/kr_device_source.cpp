// Start-up of the device source and the device's properties.
#include "kr_device_source.h"

#include "kavren/core/number.h"
#include "kavren/core/string.h"
#include "kavren_ids.h"
#include "kr_log.h"
#include "kr_sizes.h"

namespace kc = kavren::core;
namespace cmio = kavren::cmio;

namespace {

kc::Ref<cmio::Stream> make_stream(const char* name, const char* uid, cmio::StreamDirection direction,
                                  const std::shared_ptr<KRStreamSource>& source) {
  return cmio::Stream::make(name, kc::Uuid::parse(uid).get(), direction, cmio::StreamClockType::kHostTime, source);
}

// Adds a stream to the device; a failure is logged and start-up goes on.
void publish(cmio::Device* device, KRStreamSource* source, const char* failure_format) {
  kc::Ref<cmio::Error> error;
  if (!device->add_stream(source->stream(), &error)) g_log.log_error(failure_format, error.get());
}

}  // namespace

// Builds the object in dependency order. The shared pointer must exist first, because the device
// and both stream sources are handed it; each stream source then exists before the stream made
// from it, and setStream runs before publish, which reads the stream back from the source. Both
// stream sources get the same format array. A stream that cannot be added is only logged, so the
// caller still receives a device source.
std::shared_ptr<KRDeviceSource> KRDeviceSource::init() {
  // make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<KRDeviceSource> self(new KRDeviceSource());
  self->q_ = kavren::dispatch::Queue::make_serial(kavren::kCameraDeviceQueueLabel);
  kc::Ref<kc::Array> formats = kr_make_formats();
  self->device_ = cmio::Device::make(kavren::kCameraDeviceName, kc::Uuid::parse(kavren::kCameraDeviceUID).get(),
                                     "", self);
  self->source_ = std::make_shared<KRStreamSource>(self, false, formats);
  self->sink_ = std::make_shared<KRStreamSource>(self, true, formats);
  self->source_->setStream(make_stream(kavren::kCameraSourceStreamName, kavren::kCameraSourceStreamUID,
                                       cmio::StreamDirection::kSource, self->source_));
  self->sink_->setStream(make_stream(kavren::kCameraSinkStreamName, kavren::kCameraSinkStreamUID,
                                     cmio::StreamDirection::kSink, self->sink_));
  // The camera tool takes the second stream of the device as the sink: source first, then sink.
  publish(self->device_.get(), self->source_.get(), "add source stream failed: %{public}@");
  publish(self->device_.get(), self->sink_.get(), "add sink stream failed: %{public}@");
  return self;
}

// Answers only for the keys asked for: a request for the model alone sets one entry, and a request
// with neither key returns properties with nothing set.
kc::Ref<cmio::DeviceProperties> KRDeviceSource::device_properties(const cmio::PropertySet& keys,
                                                                  kc::Ref<cmio::Error>* /*error*/) {
  auto properties = cmio::DeviceProperties::make(kc::Dictionary::make().get());
  if (keys.count(cmio::kPropertyDeviceTransportType) != 0) {
    properties->set(cmio::kPropertyDeviceTransportType, kc::Number::make(cmio::kTransportTypeVirtual).get());
  }
  if (keys.count(cmio::kPropertyDeviceModel) != 0) {
    properties->set(cmio::kPropertyDeviceModel, kc::String::constant(kavren::kCameraDeviceName));
  }
  return properties;
}

bool KRDeviceSource::set_device_properties(const cmio::DeviceProperties* /*properties*/,
                                           kc::Ref<cmio::Error>* /*error*/) {
  return true;  // nothing of the device can be changed
}

cmio::PropertySet KRDeviceSource::available_properties() const {
  return {cmio::kPropertyDeviceTransportType, cmio::kPropertyDeviceModel};
}

// The queued block holds only a weak pointer, so waiting work does not keep the device source
// alive; if it is gone by then, the block does nothing. A successful lock keeps the object alive
// until the operation returns. The queue is serial, so operations run one at a time in the order
// queued.
void KRDeviceSource::onQueue(void (KRDeviceSource::*operation)()) {
  q_->async([weak = weak_from_this(), operation] {
    if (auto self = weak.lock()) ((*self).*operation)();
  });
}
