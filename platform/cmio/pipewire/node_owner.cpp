// A node's maker, from its factory.
#include "node_owner.h"

#include <pipewire/keys.h>

namespace kavren::cmio::pipewire {
namespace {

constexpr char kClientNodeFactory[] = "client-node";

}  // namespace

// A client's own node names no factory of the server (a stream made in the client), or the
// client-node factory; any other factory.id is one the server set for its own factories.
NodeOwner owner_of_node(const kavren::pipewire::Properties& props, const std::map<uint32_t, std::string>& factory_names) {
  const uint32_t factory = props.id(PW_KEY_FACTORY_ID);
  if (factory != SPA_ID_INVALID) {
    auto name = factory_names.find(factory);
    if (name == factory_names.end() || name->second != kClientNodeFactory) return {};
  }
  const uint32_t client = props.id(PW_KEY_CLIENT_ID);
  return {client, client != SPA_ID_INVALID};
}

}  // namespace kavren::cmio::pipewire
