// Internal: the extension's connection to the user's PipeWire server. It connects (retrying once
// a second while no server is reachable), publishes every stream of the served devices as a node,
// learns from the server's registry which client made the nodes and links that reach those
// nodes, and publishes everything again when the server went away and came back.
//
// Who feeds a sink is decided for each link, when it starts to work and again at each change of
// its format, from the process of the client that made the feeding node as it is at that moment:
// nothing about a feeder is kept from one decision to the next. A node made by one of the server's
// own factories (adapter, spa-node-factory, ...) names in client.id whatever its maker chose, so
// such a node has no owner that could be trusted.
//
// Threads: PipeWire runs on its own loop thread; every PipeWire call made elsewhere holds the
// loop lock (Lock). The stream sources are called on their provider's client queue; the loop
// thread only hands work to that queue and never waits for it.
#pragma once

#include <pipewire/pipewire.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <vector>

#include "../src/stream_starts.h"
#include "kavren/cmio/extension.h"
#include "kavren/core/log.h"
#include "format_pods.h"
#include "node_owner.h"

namespace kavren::cmio::pw_backend {

class SourceNode;
class SinkNode;

extern const log::Logger g_service_log;

class ServiceConnection {
 public:
  static ServiceConnection& instance();

  // Publishes the provider's devices now, or once a server is reachable.
  void serve(Provider* provider);

  // Holds the loop lock (recursive) for a scope.
  class Lock {
   public:
    explicit Lock(ServiceConnection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

  // The nodes of a stream while published; call with the loop lock held.
  SourceNode* source_node(const Stream* stream);
  SinkNode* sink_node(const Stream* stream);

  // The queue that runs consume completions.
  dispatch::Queue* completions() const { return completions_.get(); }

  // A peer client starts or stops a stream (counted per client), on the stream's provider's
  // client queue; `done` gets the status back on the loop thread.
  void start_for(Stream* stream, Client* client, std::function<void(Status)> done);
  void stop_for(Stream* stream, Client* client);
  // Re-reads the source stream's formats and effective format and offers them again.
  void refresh_formats(Stream* stream);
  // A consumer of the source node negotiated a format: set as that client's pick.
  void pick_format(Stream* stream, int64_t index, spa_fraction rate);
  // Runs work on the loop thread, later (at once when called there).
  void on_loop(std::function<void()> work);
  // Removes a link from the server (a refused feeder's).
  void destroy_link(uint32_t link_id);
  // Suspends one of our nodes and the nodes that feed it through links on the server: their ports
  // lose format and buffers, and the links negotiate both afresh once the nodes run again. `done`
  // runs on the loop thread once the server has done it and told the node.
  void renegotiate_links_into(uint32_t node_id, std::function<void()> done);
  // A node reached the server; readiness is told once all nodes are there.
  void node_published();

 private:
  ServiceConnection();
  // A link that reaches one of our nodes; it counts once its format is negotiated and its
  // buffers are there, so a link that fails to negotiate starts nothing.
  struct Link {
    ServiceConnection* connection;
    uint32_t id;
    uint32_t output_node;
    uint32_t input_node;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool announced = false;
    bool was_active = false;
    bool renegotiating = false;  // negotiating again after it was active
    core::Ref<Client> feeder;    // into a sink: the client decided on for it, while announced
  };

  struct Published {
    core::Ref<Provider> provider;
    core::Ref<Device> device;
    core::Ref<Stream> stream;
    int index;
    std::string model;
  };

  void connect_now();
  void schedule_retry(uint64_t delay_ns);
  void lost();
  void tear_down();
  void publish(Provider* provider);
  void create_node(const Published& p, const struct OfferedFormats& formats);
  Provider* provider_of(const Stream* stream);
  Client* peer_client(uint32_t pw_client_id);
  // A client for a feeding node, with the signing identifier of its owner's process as it is now.
  core::Ref<Client> feeder_client(uint32_t node) const;
  void feeder_came(Link& link);
  void feeder_went(Link& link);
  // Decides again on a link's feeder after its format changed.
  void feeder_renegotiated(Link& link);
  void peer_gone(uint32_t pw_client_id);
  // A client is gone: the streams it started stop, and it is disconnected from every provider.
  void retire(core::Ref<Client> client);
  bool ours(uint32_t node) const;
  void link_added(uint32_t id, uint32_t output_node, uint32_t input_node);
  void link_removed(uint32_t id);
  void announce(Link& link, bool up);
  void reactivate(const Link& link);
  SinkNode* sink_with_node(uint32_t node_id);
  void suspend_node(uint32_t node_id);
  static void on_link_info(void* data, const pw_link_info* info);
  // On the client queue: connects a client to the provider once; forgets it (true when it was
  // connected).
  bool connect_once(Provider* provider, Client* client);
  bool forget_connection(Provider* provider, Client* client);

  static void on_core_error(void* data, uint32_t id, int seq, int res, const char* message);
  static void on_core_done(void* data, uint32_t id, int seq);
  static void on_global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                        const spa_dict* props);
  static void on_global_remove(void* data, uint32_t id);
  static void on_retry(void* data, uint64_t expirations);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  spa_source* retry_ = nullptr;
  bool retry_armed_ = false;
  bool lost_ = false;
  // The server of this connection has answered (its registry listed something): a socket that
  // accepted us while its server was shutting down is no server that went away.
  bool server_answered_ = false;
  uint64_t generation_ = 0;  // of the connection: a publication prepared for an older one is dropped
  size_t expected_nodes_ = 0;
  size_t published_nodes_ = 0;
  bool unreachable_logged_ = false;
  bool ever_connected_ = false;
  bool ready_told_ = false;
  core::Ref<dispatch::Queue> completions_;
  StreamStarts starts_;

  std::vector<core::Ref<Provider>> providers_;
  std::map<ObjectID, std::unique_ptr<SourceNode>> sources_;
  std::map<ObjectID, std::unique_ptr<SinkNode>> sinks_;
  std::map<uint32_t, NodeOwner> node_owners_;  // by node id
  std::map<uint32_t, std::string> factory_names_;  // by factory id
  std::map<uint32_t, int32_t> client_pids_;   // client id -> pipewire.sec.pid
  std::map<uint32_t, core::Ref<Client>> peers_;  // client id -> the client object made for its consumers
  std::map<uint32_t, std::unique_ptr<Link>> links_;
  std::map<int, std::function<void()>> synced_;  // core sync sequence -> what runs when it is done
  std::mutex connected_mutex_;
  std::map<uint64_t, std::set<const Provider*>> connected_;  // client object ID -> providers
};

}  // namespace kavren::cmio::pw_backend
