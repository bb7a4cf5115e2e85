// Internal: the service's calls into the extension, made on the stream's provider's client queue,
// where its stream sources are called: a peer starting and stopping a stream (counted per client,
// stream_starts.h), a consumer's pick of a format, the source's formats read again, a client that
// is gone. The loop thread only hands work to that queue and never waits for it; what comes back
// for a node comes back under the loop's lock.
#pragma once

#include <spa/utils/defs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "../src/stream_starts.h"
#include "kavren/cmio/extension.h"

namespace kavren::cmio::pipewire {

class ServiceConnection;

class ClientQueueBridge {
 public:
  explicit ClientQueueBridge(ServiceConnection& service) : service_(service) {}

  // A peer client starts or stops a stream; `done` gets the status back under the loop's lock.
  void start_for(Stream* stream, Client* client, std::function<void(Status)> done);
  void stop_for(Stream* stream, Client* client);
  // Reads the source stream's formats and effective format again and offers them.
  void refresh_formats(Stream* stream);
  // A consumer of the source node negotiated a format: its index (when the consumer picked it,
  // else -1) and its rate are set as that client's pick.
  void negotiated(Stream* stream, int64_t picked_index, spa_fraction rate);
  // A client is gone: the streams it started stop, and it is disconnected from every provider.
  void retire(core::Ref<Client> client);

 private:
  // On the client queue: connects a client to the provider once; forgets it (true when it was
  // connected).
  bool connect_once(Provider* provider, Client* client);
  bool forget_connection(Provider* provider, Client* client);
  // On the client queue: the source node offers what the stream offers now.
  void offer_again(Stream* stream);

  ServiceConnection& service_;
  StreamStarts starts_;
  std::mutex connected_mutex_;
  std::map<uint64_t, std::set<const Provider*>> connected_;  // client object ID -> providers
};

}  // namespace kavren::cmio::pipewire
