// Suspending nodes so that their links negotiate again.
#include "renegotiation.h"

#include <pipewire/pipewire.h>

#include <algorithm>

namespace kavren::cmio::pipewire {
namespace {

// Suspends a sink node and its feeders on request, and tracks links by age so that SinkNode can
// tell when the loss of one calls for it.
void suspend(kavren::pipewire::Connection& connection, uint32_t node_id) {
  auto* node = connection.bind<pw_node>(node_id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
  if (node == nullptr) return;
  const spa_command command = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
  pw_node_send_command(node, &command);
  // The proxy was bound only to carry this one command.
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
}

}  // namespace

bool BufferLinks::gone(uint32_t link) {
  auto it = std::find(links_.begin(), links_.end(), link);
  if (it == links_.end()) return false;
  // With links 5 and 7, losing 5 gives true; 7 is then the oldest, and losing it gives false
  // because none is left.
  const bool brought_buffers = it == links_.begin();
  links_.erase(it);
  return brought_buffers && !links_.empty();
}

void suspend_for_renegotiation(kavren::pipewire::Connection& connection, uint32_t node,
                               const std::vector<uint32_t>& feeders, std::function<void()> done) {
  if (!connection.connected() || connection.registry() == nullptr) return;  // the nodes go with the connection
  suspend(connection, node);
  for (uint32_t feeder : feeders) suspend(connection, feeder);
  connection.sync(std::move(done));
}

}  // namespace kavren::cmio::pipewire
