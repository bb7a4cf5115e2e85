// Work on the client queue.
#include "client_queue_bridge.h"

#include "kavren/cmio/properties.h"
#include "kavren/core/number.h"
#include "offered_formats.h"
#include "publication.h"
#include "service_connection.h"
#include "source_node.h"

namespace kavren::cmio::pipewire {

// The mutex is let go while the source is asked, so the queues of other providers, which share the
// map, do not wait for it. A refusal or a missing source leaves the provider unrecorded, and the
// next start asks again.
bool ClientQueueBridge::connect_once(Provider* provider, Client* client) {
  {
    std::lock_guard<std::mutex> lock(connected_mutex_);
    if (connected_[client->client_id()].count(provider) != 0) return true;
  }
  auto source = provider->source();
  if (!source || !source->connect_client(client, nullptr)) return false;
  std::lock_guard<std::mutex> lock(connected_mutex_);
  connected_[client->client_id()].insert(provider);
  return true;
}

// True only for the call that removes the pair, so retire disconnects a client once per
// connection. With a client on two providers, the first call leaves a set of one and the second
// erases the entry.
bool ClientQueueBridge::forget_connection(Provider* provider, Client* client) {
  std::lock_guard<std::mutex> lock(connected_mutex_);
  auto it = connected_.find(client->client_id());
  if (it == connected_.end() || it->second.erase(provider) == 0) return false;
  if (it->second.empty()) connected_.erase(it);
  return true;
}

void ClientQueueBridge::start_for(Stream* stream, Client* client, std::function<void(Status)> done) {
  Provider* provider = service_.publication().provider_of(stream);
  if (provider == nullptr) return;
  // The job runs on the queue, possibly after this call has returned, so it holds references of
  // its own to all three objects.
  provider->client_queue()->async([this, provider = core::Ref<Provider>::retain(provider),
                                   stream = core::Ref<Stream>::retain(stream), client = core::Ref<Client>::retain(client),
                                   done = std::move(done)] {
    const Status status = connect_once(provider.get(), client.get()) ? starts_.start(stream.get(), client.get())
                                                                      : kStatusNotPermitted;
    // Taken only now, so the loop is not held up while the source connects the client and the
    // stream starts.
    ServiceConnection::Lock lock(service_);
    done(status);
  });
}

void ClientQueueBridge::stop_for(Stream* stream, Client* client) {
  Provider* provider = service_.publication().provider_of(stream);
  if (provider == nullptr) return;
  provider->client_queue()->async([this, stream = core::Ref<Stream>::retain(stream),
                                   client = core::Ref<Client>::retain(client)] {
    (void)starts_.stop(stream.get(), client.get());
  });
}

void ClientQueueBridge::retire(core::Ref<Client> client) {
  for (auto& provider : service_.publication().providers()) {
    provider->client_queue()->async([this, provider, client] {
      starts_.disconnect(client.get());
      // Every provider gets this job, whether the client used it or not; for one that never
      // accepted the client it ends here, and the source hears nothing.
      if (!forget_connection(provider.get(), client.get())) return;
      if (auto source = provider->source()) source->disconnect_client(client.get());
    });
  }
}

void ClientQueueBridge::offer_again(Stream* stream) {
  // Read before the lock is taken, to keep the loop free meanwhile. The node is looked up
  // afterwards, under the lock, and may be gone by then.
  const OfferedFormats offered = read_offered_formats(stream);
  ServiceConnection::Lock lock(service_);
  if (SourceNode* node = service_.publication().source_node(stream)) node->offer(offered);
}

void ClientQueueBridge::refresh_formats(Stream* stream) {
  Provider* provider = service_.publication().provider_of(stream);
  if (provider == nullptr) return;
  provider->client_queue()->async([this, stream = core::Ref<Stream>::retain(stream)] { offer_again(stream.get()); });
}

// What a client's property write does: the frame duration, and the active format index when the
// consumer picked it.
void ClientQueueBridge::negotiated(Stream* stream, int64_t picked_index, spa_fraction rate) {
  Provider* provider = service_.publication().provider_of(stream);
  if (provider == nullptr) return;
  provider->client_queue()->async([this, stream = core::Ref<Stream>::retain(stream), picked_index, rate] {
    auto source = stream->source();
    if (!source) return;
    auto props = StreamProperties::make(nullptr);
    if (picked_index >= 0) props->set(kPropertyStreamActiveFormatIndex, core::Number::make(picked_index).get());
    // A rate of 0/1 sets no duration. Otherwise the duration is the rate turned over: 30000/1001
    // gives make_time(1001, 30000), which is 1001/30000 of a second.
    if (rate.num > 0 && rate.denom > 0) {
      props->set(kPropertyStreamFrameDuration,
                 media::time_to_dictionary(media::make_time(int64_t(rate.denom), int32_t(rate.num))).get());
    }
    source->set_stream_properties(props.get(), nullptr);
    // Formats are read back after the write, so that the node offers what the stream has now and
    // not what was asked for.
    offer_again(stream.get());
  });
}

}  // namespace kavren::cmio::pipewire
