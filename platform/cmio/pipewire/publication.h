// Internal: what the service publishes: the providers it serves and, on each connection, one node
// per stream of their devices (the source stream's a SourceNode, the sink's a SinkNode), with node
// properties by which a client rebuilds the devices (node_keys.h). The stream sources are read on
// the provider's client queue and the nodes made back on the loop thread; a publication prepared
// for an older connection is dropped. Our nodes are found by stream and by node id (one index,
// kept by the nodes themselves). Readiness is told to the service manager once every node has
// reached the server, the first time. Loop thread (or the loop's lock held).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kavren/cmio/extension.h"

namespace kavren::cmio::pipewire {

class Node;
class ServiceConnection;
class SinkNode;
class SourceNode;

class Publication {
 public:
  explicit Publication(ServiceConnection& service);
  ~Publication();

  // Serves a provider; false when it is served already.
  bool add(Provider* provider);
  const std::vector<core::Ref<Provider>>& providers() const { return providers_; }
  Provider* provider_of(const Stream* stream) const;

  // A new connection: every provider's nodes are made on it.
  void publish_all();
  // Makes the provider's nodes on the connection.
  void publish(Provider* provider);
  // The connection goes: every node goes with it.
  void clear();

  SourceNode* source_node(const Stream* stream) const;
  SinkNode* sink_node(const Stream* stream) const;
  SourceNode* source_at(uint32_t node_id) const;
  SinkNode* sink_at(uint32_t node_id) const;
  bool ours(uint32_t node_id) const { return by_node_id_.count(node_id) != 0; }
  // A node of the server went: every sink forgets it.
  void node_gone(uint32_t node_id);

  // From a node: the server gave it an id or took it away; it reached the server the first time.
  void node_id_changed(Node* node, uint32_t old_id, uint32_t new_id);
  void node_published();

 private:
  // A stream of a served device, read and waiting for its node.
  struct StreamToPublish;
  void make_node(const StreamToPublish& stream);

  ServiceConnection& service_;
  std::vector<core::Ref<Provider>> providers_;
  uint64_t generation_ = 0;  // of the connection the nodes are made on
  size_t expected_nodes_ = 0;
  size_t published_nodes_ = 0;
  bool ready_told_ = false;
  std::map<ObjectID, std::unique_ptr<SourceNode>> sources_;  // by stream
  std::map<ObjectID, std::unique_ptr<SinkNode>> sinks_;      // by stream
  std::map<uint32_t, Node*> by_node_id_;
};

}  // namespace kavren::cmio::pipewire
