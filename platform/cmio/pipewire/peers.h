// Internal: the server's clients as the service sees them: each client's process (the server
// records it from the client's socket: a client cannot set or change it), the server's factories,
// and which client made each node (node_owner.*). A feeder's client is made afresh for each
// decision, from the process of the client that made the feeding node as it is at that moment
// (peer_identity.*); a consumer's once per server client, since every consumer is served and its
// identity decides nothing. A server client that goes takes its consumer client along (the owner
// retires it: the streams it started stop). Loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "kavren/cmio/extension.h"
#include "kavren/pipewire/properties.h"
#include "node_owner.h"

namespace kavren::cmio::pipewire {

class Peers {
 public:
  // `gone` is given each consumer client whose server client went.
  explicit Peers(std::function<void(core::Ref<Client>)> gone) : gone_(std::move(gone)) {}

  // A client, factory or node global of the registry.
  void global_added(uint32_t id, const char* type, const kavren::pipewire::Properties& props);
  // A global went; true when it was a node.
  bool global_removed(uint32_t id);
  // The server went: every peer with it.
  void clear();

  // The feeder behind the node, with the signing identifier of its owner's process as it is now.
  core::Ref<Client> feeder_of(uint32_t node) const;
  // The consumer behind the node (none known: one client for all such nodes).
  Client* consumer_of(uint32_t node);

 private:
  void peer_gone(uint32_t client_id);

  std::function<void(core::Ref<Client>)> gone_;
  std::map<uint32_t, NodeOwner> node_owners_;      // by node id
  std::map<uint32_t, std::string> factory_names_;  // by factory id
  std::map<uint32_t, int32_t> client_pids_;        // server client id -> pipewire.sec.pid
  std::map<uint32_t, core::Ref<Client>> consumers_;  // server client id -> the client made for its consumers
};

}  // namespace kavren::cmio::pipewire
