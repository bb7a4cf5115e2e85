// The in-process camera service: the back end of the extension-side objects, and the registry
// the client-side calls look objects up in.
#include "service.h"

#include <unistd.h>

#include "../src/backend.h"
#include "kavren/core/service_notify.h"
#include "kavren_ids.h"

namespace kavren::cmio::inprocess {

// Not an owning pointer: the ScopedClient that set it keeps the client alive and puts the previous
// value back. Null means the thread uses the default client.
thread_local Client* Service::t_client = nullptr;

Service& Service::instance() {
  static Service* const service = new Service();  // never destroyed: queues may still run at exit
  return *service;
}

// The provider list and the absent IDs are copied under the lock, and the providers are asked for
// their devices after it is released. The result is a snapshot whose references keep the objects
// alive, though a device may be made absent right after.
std::vector<Located> Service::visible_devices() {
  std::vector<core::Ref<Provider>> served;
  std::set<ObjectID> gone;
  {
    std::lock_guard<std::mutex> lock(mutex);
    served = providers;
    gone = absent;
  }
  std::vector<Located> out;
  for (auto& provider : served) {
    for (auto& device : provider->devices()) {
      if (gone.count(device->object_id()) == 0) out.push_back({provider, device, nullptr});
    }
  }
  return out;
}

Located Service::find_device(ObjectID device) {
  for (auto& found : visible_devices()) {
    if (found.device->object_id() == device) return found;
  }
  return {};
}

// Every lookup walks the visible devices afresh; nothing is cached, so changes to devices and
// streams show up in the next call.
Located Service::find_stream(ObjectID stream) {
  for (auto& found : visible_devices()) {
    for (auto& s : found.device->streams()) {
      if (s->object_id() == stream) return {found.provider, found.device, s};
    }
  }
  return {};
}

Client* Service::default_client() {
  static core::Ref<Client> const client = Client::make(kavren::kCamToolSigningId, getpid());
  return client.get();
}

Client* Service::current_client() { return t_client != nullptr ? t_client : default_client(); }

// The lock is released while the source is asked, since the source is called on the provider's
// client queue and may take its time or call back. For the same reason this must not be called
// from that queue: the sync would wait for itself.
Status Service::connect(Provider* provider, Client* client) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (connected[client->client_id()].count(provider) != 0) return kStatusOk;
  }
  auto source = provider->source();
  if (!source) return kStatusBadObject;
  bool accepted = false;
  provider->client_queue()->sync([&] { accepted = source->connect_client(client, nullptr); });
  // A refusal is not remembered, so the same client asks the source again on its next call.
  if (!accepted) return kStatusNotPermitted;
  std::lock_guard<std::mutex> lock(mutex);
  connected[client->client_id()].insert(provider);
  return kStatusOk;
}

Status Service::injected(testing::Call call) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = scripted.find(call);
  return it == scripted.end() ? kStatusOk : it->second;
}

// Runs on the completion queue and calls the completion exactly once on every path: with an error
// when the client has no queue here, with neither sample nor error when nothing is waiting, and
// with the sample otherwise.
void Service::answer(ConsumeRequest& request) {
  const ObjectID id = request.stream->object_id();
  std::shared_ptr<ClientQueue> cq;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& q : streams[id].queues) {
      // Clients are matched by ID, so another Client object with the same ID finds the queue too.
      // A request without a client matches nothing and ends in the error below.
      if (request.client && q->client->client_id() == request.client->client_id()) cq = q;
    }
  }
  if (!cq) {
    auto error = Error::make(kStatusNotPermitted, "the client has no buffer queue on this stream");
    request.completion(nullptr, 0, kDiscontinuityNone, false, error.get());
    return;
  }
  core::Ref<core::Object> taken = cq->queue->dequeue();
  auto* sample = core::cast<media::SampleBuffer>(taken.get());
  if (sample == nullptr) {  // nothing queued (or something that is no sample buffer: dropped)
    request.completion(nullptr, 0, kDiscontinuityNone, false, nullptr);
    return;
  }
  // fetch_add returns the value before the increment, so the first buffer taken from a queue gets
  // 0 and the next 1. An empty queue uses up no number.
  const uint64_t sequence = cq->next_sequence.fetch_add(1);
  // The feeder is told a buffer has left its queue before the extension receives that buffer.
  if (cq->altered != nullptr) cq->altered(id, sample, cq->ref_con);
  // The fourth argument says whether more is waiting: with three buffers queued, one is taken, two
  // remain and it is true; with a single one it is false.
  request.completion(sample, sequence, kDiscontinuityNone, cq->queue->count() > 0, nullptr);
}

}  // namespace kavren::cmio::inprocess

// ---- the back end of the extension-side objects

namespace kavren::cmio::backend {

using inprocess::Service;

// Serving the same provider twice changes nothing and gives no second ready notice.
void service_started(Provider* provider) {
  auto& s = Service::instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& p : s.providers) {
    if (p.get() == provider) return;
  }
  s.providers.push_back(core::Ref<Provider>::retain(provider));
  core::notify_ready();  // its devices are published from here on
}

// The queues and the observer are copied under the lock and used after it, so callbacks may call
// back into the service. The observer sees every sample, even when no client has a queue, and sees
// it before the clients do.
void sample_sent(Stream* stream, media::SampleBuffer* sample, uint32_t discontinuity, uint64_t host_time_ns) {
  auto& s = Service::instance();
  std::vector<std::shared_ptr<inprocess::ClientQueue>> queues;
  testing::StreamObserver observer;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto& state = s.stream_state(stream->object_id());
    queues = state.queues;
    observer = state.observer;
  }
  if (observer.sent) observer.sent(sample, discontinuity, host_time_ns);
  for (auto& cq : queues) {
    // A receiver that lags loses its oldest frame, never the newest.
    if (cq->queue->count() >= cq->queue->capacity()) (void)cq->queue->dequeue();
    auto ref = core::Ref<media::SampleBuffer>::retain(sample);
    // The callback follows only a successful enqueue, so a client isn't told of a frame it cannot
    // find.
    if (cq->queue->enqueue(ref) == kStatusOk && cq->altered != nullptr) {
      cq->altered(stream->object_id(), sample, cq->ref_con);
    }
  }
}

// The request is counted before the pause is looked at, so held requests count too. While paused
// it waits in held, in order of arrival, until set_consumption_paused(false) posts it.
void consume(Stream* stream, Client* client, ConsumeCompletion completion) {
  auto& s = Service::instance();
  inprocess::ConsumeRequest request{core::Ref<Stream>::retain(stream), core::Ref<Client>::retain(client),
                                    std::move(completion)};
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.stream_state(stream->object_id()).consume_requests;
    if (s.paused) {
      s.held.push_back(std::move(request));
      return;
    }
  }
  // Posting the answer keeps the completion from running inside the caller's own consume call. The
  // lambda owns the request, and with it the references to stream and client.
  s.completions->async([request = std::move(request)]() mutable { Service::instance().answer(request); });
}

void scheduled_output_changed(Stream* stream, const ScheduledOutput& output) {
  auto& s = Service::instance();
  testing::StreamObserver observer;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The observer is copied so that it can be called without the lock; it may then use the
    // service itself or be replaced meanwhile.
    observer = s.stream_state(stream->object_id()).observer;
  }
  if (observer.scheduled_output) observer.scheduled_output(output);
}

void properties_changed(Stream* stream, const core::Dictionary* states) {
  auto& s = Service::instance();
  testing::StreamObserver observer;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    observer = s.stream_state(stream->object_id()).observer;
  }
  if (observer.properties_changed) observer.properties_changed(states);
}

// Frames reach the clients by reference: nothing to lend.
std::shared_ptr<media::PixelBufferLender> pool_lender(Stream*) { return nullptr; }

}  // namespace kavren::cmio::backend
