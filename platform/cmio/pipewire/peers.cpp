// The server's clients, factories and node owners.
#include "peers.h"

#include <pipewire/pipewire.h>

#include <string_view>
#include <vector>

#include "peer_identity.h"

namespace kavren::cmio::pipewire {

// Keeps the registry's clients, factories and nodes in tables that are joined to find who is
// behind a node: node to client, client to process, process to signing identifier. A node's owner
// is worked out once, as the node is added, so a factory not yet recorded then leaves it without a
// known owner. Consumer clients are made on first request and kept until their server client goes
// or clear() runs, when the callback receives them.
void Peers::global_added(uint32_t id, const char* type, const kavren::pipewire::Properties& props) {
  const std::string_view kind(type);
  if (kind == PW_TYPE_INTERFACE_Client) {
    const uint32_t pid = props.id(PW_KEY_SEC_PID);
    client_pids_[id] = pid == SPA_ID_INVALID ? 0 : int32_t(pid);
  } else if (kind == PW_TYPE_INTERFACE_Factory) {
    factory_names_[id] = props.text(PW_KEY_FACTORY_NAME);
  } else if (kind == PW_TYPE_INTERFACE_Node) {
    node_owners_[id] = owner_of_node(props, factory_names_);
  }
}

bool Peers::global_removed(uint32_t id) {
  const bool node = node_owners_.erase(id) != 0;
  factory_names_.erase(id);
  if (client_pids_.erase(id) != 0) peer_gone(id);
  return node;
}

void Peers::clear() {
  // The ids are copied first because peer_gone() erases from consumers_, which would invalidate
  // the iterator of a loop over it.
  std::vector<uint32_t> gone;
  for (const auto& [id, client] : consumers_) gone.push_back(id);
  for (uint32_t id : gone) peer_gone(id);
  node_owners_.clear();
  factory_names_.clear();
  client_pids_.clear();
}

core::Ref<Client> Peers::feeder_of(uint32_t node) const {
  int32_t pid = 0;
  if (auto owner = node_owners_.find(node); owner != node_owners_.end() && owner->second.known) {
    auto process = client_pids_.find(owner->second.client);
    if (process != client_pids_.end()) pid = process->second;
  }
  // Without a known owner or process the pid stays 0, which yields an empty signing identifier.
  return Client::make(signing_identifier_of_process(pid), pid);
}

Client* Peers::consumer_of(uint32_t node) {
  auto owner = node_owners_.find(node);
  // Nodes without a known owner all use SPA_ID_INVALID as their key and so share one client.
  const uint32_t client_id = owner != node_owners_.end() && owner->second.known ? owner->second.client : SPA_ID_INVALID;
  auto it = consumers_.find(client_id);
  if (it != consumers_.end()) return it->second.get();
  auto pid = client_pids_.find(client_id);
  const int32_t process = pid != client_pids_.end() ? pid->second : 0;
  auto client = Client::make(signing_identifier_of_process(process), process);
  Client* raw = client.get();
  consumers_[client_id] = std::move(client);
  return raw;
}

void Peers::peer_gone(uint32_t client_id) {
  auto it = consumers_.find(client_id);
  if (it == consumers_.end()) return;
  // The entry is moved out and erased before the callback runs, so a callback that returns to this
  // object finds it already gone.
  core::Ref<Client> client = std::move(it->second);
  consumers_.erase(it);
  gone_(std::move(client));
}

}  // namespace kavren::cmio::pipewire
