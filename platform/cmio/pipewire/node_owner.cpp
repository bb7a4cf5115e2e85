// A node's maker, from its factory.
#include "node_owner.h"

#include <pipewire/keys.h>

#include <cstdlib>

namespace kavren::cmio::pw_backend {
namespace {

constexpr char kClientNodeFactory[] = "client-node";

uint32_t dict_id(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  if (value == nullptr || *value == '\0') return SPA_ID_INVALID;
  char* end = nullptr;
  const unsigned long id = std::strtoul(value, &end, 10);
  return *end == '\0' && id < SPA_ID_INVALID ? uint32_t(id) : SPA_ID_INVALID;
}

}  // namespace

// A client's own node names no factory of the server (a stream made in the client), or the
// client-node factory; any other factory.id is one the server set for its own factories.
NodeOwner owner_of_node(const spa_dict* props, const std::map<uint32_t, std::string>& factory_names) {
  const uint32_t factory = dict_id(props, PW_KEY_FACTORY_ID);
  if (factory != SPA_ID_INVALID) {
    auto name = factory_names.find(factory);
    if (name == factory_names.end() || name->second != kClientNodeFactory) return {};
  }
  const uint32_t client = dict_id(props, PW_KEY_CLIENT_ID);
  return {client, client != SPA_ID_INVALID};
}

}  // namespace kavren::cmio::pw_backend
