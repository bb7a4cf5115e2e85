// Internal: the extension's side of the camera service on PipeWire, and its connection to the
// user's server. The connection is kept up (kept_connection.h: retried once a second while no
// server is reachable, made anew after the server went away); on each connection every stream of
// the served devices is published as a node (publication.*). The server's registry tells which
// client made which node (peers.*) and which links reach our nodes (links.*), through which
// feeders come to the sink and consumers to the source. The extension's stream sources are called
// on their provider's client queue (client_queue_bridge.*); the extension-side objects reach the
// nodes through the back end (backend.cpp).
//
// Threads: PipeWire runs on the connection's own loop thread, where every part of the service
// runs; a call from elsewhere holds the loop's lock (Lock). The stream sources are called on their
// provider's client queue; the loop thread only hands work to that queue and never waits for it.
// Consume completions run on a queue of their own (completions()).
#pragma once

#include <functional>

#include "client_queue_bridge.h"
#include "kavren/core/log.h"
#include "kavren/dispatch/queue.h"
#include "kavren/pipewire/kept_connection.h"
#include "links.h"
#include "peers.h"
#include "publication.h"

namespace kavren::cmio::pipewire {

// The service's log.
const log::Logger& service_log();

class ServiceConnection final : private kavren::pipewire::KeptConnection::Owner {
 public:
  static ServiceConnection& instance();

  // Publishes the provider's devices now, or once a server is reachable.
  void serve(Provider* provider);

  // Holds the loop's lock (recursive) for a scope.
  class Lock : public kavren::pipewire::ThreadLoop::Lock {
   public:
    explicit Lock(ServiceConnection& service) : kavren::pipewire::ThreadLoop::Lock(service.loop_) {}
  };

  kavren::pipewire::Connection& connection() { return connection_; }
  Publication& publication() { return publication_; }
  Peers& peers() { return peers_; }
  Links& links() { return links_; }
  ClientQueueBridge& bridge() { return bridge_; }
  // The queue that runs consume completions.
  dispatch::Queue* completions() const { return completions_.get(); }

  // Runs work on the loop thread: later, or at once when called there.
  void on_loop(std::function<void()> work) { loop_.invoke(std::move(work)); }
  // Suspends one of our nodes and the nodes that feed it (renegotiation.h); `done` runs on the
  // loop thread once the server has done it and told the node.
  void renegotiate_links_into(uint32_t node_id, std::function<void()> done);

 private:
  ServiceConnection();
  void connected() override;
  void disconnecting() override;
  void global_added(uint32_t id, const char* type, const kavren::pipewire::Properties& props) override;
  void global_removed(uint32_t id) override;

  kavren::pipewire::ThreadLoop loop_{"kavren-cmio"};
  kavren::pipewire::KeptConnection connection_{loop_, *this, service_log()};
  core::Ref<dispatch::Queue> completions_;
  Publication publication_{*this};
  ClientQueueBridge bridge_{*this};
  Peers peers_{[this](core::Ref<Client> client) { bridge_.retire(std::move(client)); }};
  Links links_{*this};
};

}  // namespace kavren::cmio::pipewire
