// Internal: making the links into a sink negotiate format and buffers afresh. The node's port
// takes its buffers from one link only: a second link shares them (and our format), and when the
// link that brought them (the oldest) goes while another stays, the stream keeps buffers whose
// memory went with it. A node whose port has buffers keeps them while it runs, so such a port is
// only mended by suspending both ends: their ports lose format and buffers, and the links
// negotiate both afresh once the nodes run again.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kavren/pipewire/connection.h"

namespace kavren::cmio::pipewire {

// Every link into a sink as it is made or goes, whatever its state, oldest first.
class BufferLinks {
 public:
  void made(uint32_t link) { links_.push_back(link); }
  // True when the link that brought the buffers went while another stays: the node and its
  // feeders must be suspended. (When the last link goes, the server takes the buffers away
  // properly.)
  bool gone(uint32_t link);

 private:
  std::vector<uint32_t> links_;
};

// Suspends `node` and the nodes that feed it (`feeders`). `done` runs on the loop once the
// server has done it and told the node: the commands and the sync travel in order, so by the time
// the server answers the sync it has suspended the nodes, and its messages to our node have
// arrived before that answer.
void suspend_for_renegotiation(kavren::pipewire::Connection& connection, uint32_t node,
                               const std::vector<uint32_t>& feeders, std::function<void()> done);

}  // namespace kavren::cmio::pipewire
