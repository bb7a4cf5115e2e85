// Internal: which client made a node, as far as the server's registry can be believed. The server
// records client.id itself for a client's own node (a stream, made through the client-node
// factory), but a node made by one of its other factories (adapter, spa-node-factory, or a device
// of spa-device-factory) carries the client.id its caller chose. Such a node has no owner that
// could be trusted.
#pragma once

#include <spa/utils/defs.h>

#include <cstdint>
#include <map>
#include <string>

#include "kavren/pipewire/properties.h"

namespace kavren::cmio::pipewire {

struct NodeOwner {
  uint32_t client = SPA_ID_INVALID;
  bool known = false;  // client is the node's maker, as the server recorded it
};

// From a node's global properties and the server's factories (id -> factory.name).
NodeOwner owner_of_node(const kavren::pipewire::Properties& props, const std::map<uint32_t, std::string>& factory_names);

}  // namespace kavren::cmio::pipewire
