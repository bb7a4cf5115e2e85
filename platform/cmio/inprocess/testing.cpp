// TEST SEAMS of the in-process service (see kavren/cmio/inprocess_testing.h).
#include <unistd.h>

#include "service.h"

namespace kavren::cmio::testing {
namespace {

using inprocess::Service;

// Sources of a test device: every client, start, stop and property write is accepted; no
// property is answered and no format is offered.
class OpenProviderSource final : public ProviderSource {
 public:
  bool connect_client(Client*, core::Ref<Error>*) override { return true; }
  void disconnect_client(Client*) override {}
  // The empty property object reports success with nothing in it, where a null result would stand
  // for a failure.
  core::Ref<ProviderProperties> provider_properties(const PropertySet&, core::Ref<Error>*) override {
    return ProviderProperties::make(nullptr);
  }
  bool set_provider_properties(const ProviderProperties*, core::Ref<Error>*) override { return true; }
  PropertySet available_properties() const override { return {}; }
};

class OpenDeviceSource final : public DeviceSource {
 public:
  core::Ref<DeviceProperties> device_properties(const PropertySet&, core::Ref<Error>*) override {
    return DeviceProperties::make(nullptr);
  }
  bool set_device_properties(const DeviceProperties*, core::Ref<Error>*) override { return true; }
  PropertySet available_properties() const override { return {}; }
};

class OpenStreamSource final : public StreamSource {
 public:
  core::Ref<StreamProperties> stream_properties(const PropertySet&, core::Ref<Error>*) override {
    return StreamProperties::make(nullptr);
  }
  bool set_stream_properties(const StreamProperties*, core::Ref<Error>*) override { return true; }
  bool authorized_to_start_stream(Client*) override { return true; }
  bool start_stream(core::Ref<Error>*) override { return true; }
  bool stop_stream(core::Ref<Error>*) override { return true; }
  const core::Array* formats() const override { return formats_.get(); }
  PropertySet available_properties() const override { return {}; }

 private:
  // Kept as a member because formats() hands out a bare pointer, which must stay valid after the
  // call.
  core::Ref<core::Array> formats_ = core::Array::make();
};

// A connection ends: the extension is told the client went, and the client's buffer queues are
// dropped.
void disconnect(Client* client) {
  // Works in two steps: under the lock it notes the client's providers and removes its connection
  // and queues, then without the lock it tells each source on that provider's client queue.
  auto& service = Service::instance();
  std::vector<core::Ref<Provider>> providers;
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    auto it = service.connected.find(client->client_id());
    if (it != service.connected.end()) {
      for (auto& p : service.providers) {
        // The connected set holds bare pointers that are only compared with the served providers,
        // never dereferenced; the references collected here keep the providers alive for the
        // second step.
        if (it->second.count(p.get()) != 0) providers.push_back(p);
      }
      // With the entry gone, a later call by a client with this ID connects anew and asks the
      // source again.
      service.connected.erase(it);
    }
    for (auto& p : service.providers) {
      for (auto& d : p->devices()) {
        for (auto& s : d->streams()) {
          std::erase_if(service.stream_state(s->object_id()).queues,
                        [&](const auto& q) { return q->client->client_id() == client->client_id(); });
        }
      }
    }
  }
  for (auto& provider : providers) {
    if (auto source = provider->source()) {
      provider->client_queue()->sync([&] {
        // The stream starts are settled before the source hears that the client has gone, both in
        // one block so that no other start or stop on a serial queue comes between them.
        service.starts.disconnect(client);
        source->disconnect_client(client);
      });
    }
  }
}

}  // namespace

void reset_service() {
  auto& service = Service::instance();
  // Answers already posted finish before the state is taken away. This has to come before the
  // lock, because answer takes the same mutex and draining under it would deadlock.
  drain();
  std::vector<core::Ref<Provider>> providers;
  std::vector<std::shared_ptr<void>> sources;
  std::deque<inprocess::ConsumeRequest> held;
  std::map<ObjectID, inprocess::StreamState> streams;
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    providers.swap(service.providers);
    sources.swap(service.test_sources);
    // Requests still held by a pause are destroyed with the local deque, without their completions
    // being called.
    held.swap(service.held);
    service.absent.clear();
    service.scripted.clear();
    service.connected.clear();
    streams.swap(service.streams);
    service.starts.clear();
    service.paused = false;
  }
  service.sink_buffers_all_out = false;
  // The objects taken out are released here, outside the lock.
}

// The queue is serial, so an empty block run with sync returns once everything posted earlier is
// done. Calling this from a completion would wait for itself. Held requests are not posted and so
// are not waited for.
void drain() { Service::instance().completions->sync([] {}); }

Client* default_client() { return Service::instance().default_client(); }

// The previous client is remembered, so scopes can nest on a thread; an inner scope hides the
// outer client until it ends.
ScopedClient::ScopedClient(std::string signing_identifier)
    : client_(Client::make(std::move(signing_identifier), getpid())), previous_(Service::t_client) {
  Service::t_client = client_.get();
}

// Must run on the thread that created the scope, innermost scope first, since it restores that
// thread's pointer. The client is disconnected while client_ still holds it.
ScopedClient::~ScopedClient() {
  Service::t_client = previous_;
  disconnect(client_.get());
}

// Only the ID is recorded: the device stays with its provider, and connections and buffer queues
// are kept, so making it present again brings it back as it was.
void set_device_present(ObjectID device, bool present) {
  auto& service = Service::instance();
  std::lock_guard<std::mutex> lock(service.mutex);
  if (present) {
    service.absent.erase(device);
  } else {
    service.absent.insert(device);
  }
}

// A uid that doesn't parse gives kObjectUnknown before anything is created or served.
ObjectID add_test_device(const std::string& name, const std::string& uid, int stream_count) {
  core::Ref<core::Uuid> id = core::Uuid::parse(uid);
  if (!id) return kObjectUnknown;
  auto provider_source = std::make_shared<OpenProviderSource>();
  auto device_source = std::make_shared<OpenDeviceSource>();
  auto stream_source = std::make_shared<OpenStreamSource>();
  auto provider = Provider::make(provider_source, nullptr);
  auto device = Device::make(name, id.get(), "", device_source);
  for (int i = 0; i < stream_count; ++i) {
    core::UuidBytes bytes = id->bytes();
    // Stream IDs follow the device's ID in the last byte: a device ending in 0x10 gets streams
    // ending in 0x11, 0x12 and so on. The cast wraps within that byte, so after 0xFF comes 0x00
    // with no carry.
    bytes[15] = uint8_t(bytes[15] + 1 + i);
    // The first stream is the source and the rest are sinks: a count of 3 gives one source and two
    // sinks, a count of 1 gives no sink.
    auto stream = Stream::make(name, core::Uuid::make(bytes).get(),
                               i == 0 ? StreamDirection::kSource : StreamDirection::kSink, StreamClockType::kHostTime,
                               stream_source);
    device->add_stream(stream.get(), nullptr);
  }
  provider->add_device(device.get(), nullptr);
  {
    auto& service = Service::instance();
    std::lock_guard<std::mutex> lock(service.mutex);
    // The service holds on to the sources until reset_service, as this function's own references
    // end with it. The lock is released before start_service because backend::service_started
    // takes the same non-recursive mutex.
    service.test_sources.insert(service.test_sources.end(), {provider_source, device_source, stream_source});
  }
  start_service(provider.get());
  return device->object_id();
}

void inject_status(Call call, Status status) {
  auto& service = Service::instance();
  std::lock_guard<std::mutex> lock(service.mutex);
  // Injecting kStatusOk removes the script, so the call goes back to its normal course; any other
  // status stays in force for every such call until it is removed or the service is reset.
  if (status == kStatusOk) {
    service.scripted.erase(call);
  } else {
    service.scripted[call] = status;
  }
}

void set_sink_buffers_all_out(bool all_out) { Service::instance().sink_buffers_all_out = all_out; }

// Pausing affects only requests that arrive afterwards; answers already posted still run. On
// resuming, the held ones are taken out under the lock and posted in their order of arrival.
void set_consumption_paused(bool paused) {
  auto& service = Service::instance();
  std::deque<inprocess::ConsumeRequest> resumed;
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    service.paused = paused;
    if (!paused) resumed.swap(service.held);
  }
  for (auto& request : resumed) {
    service.completions->async([request = std::move(request)]() mutable { Service::instance().answer(request); });
  }
}

// Counts requests made, not buffers delivered: held requests and those answered with an error or
// no sample are included. A stream that has had none gives 0.
uint64_t consume_requests(ObjectID stream) {
  auto& service = Service::instance();
  std::lock_guard<std::mutex> lock(service.mutex);
  return service.stream_state(stream).consume_requests;
}

// Replaces any earlier observer of the stream; a default-constructed one turns observing off. A
// callback already copied out may still run once after this returns.
void observe_stream(const Stream* stream, StreamObserver observer) {
  auto& service = Service::instance();
  std::lock_guard<std::mutex> lock(service.mutex);
  service.stream_state(stream->object_id()).observer = std::move(observer);
}

}  // namespace kavren::cmio::testing
