// Internal: one of the service's nodes: a PipeWire stream published for a stream of the extension
// (Video/Source for its source stream, Video/Sink for its sink). The base keeps the publication's
// index of node ids in step with the server, tells it when the node reached the server the first
// time, and logs the stream's errors; the two kinds handle the rest of the stream's events. Loop
// thread (or the loop's lock held).
#pragma once

#include <pipewire/pipewire.h>

#include "kavren/cmio/extension.h"

namespace kavren::cmio::pipewire {

class ServiceConnection;

class Node {
 public:
  // Removes the node from the server; the stream's events no longer reach it.
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  uint32_t node_id() const;
  // Stops and starts the node, which activates its links again.
  void restart();

 protected:
  // A stream named after the served stream, with the node properties `props` (taken); `kind`
  // names the node in the log.
  Node(ServiceConnection& service, const char* kind, core::Ref<Stream> served, pw_properties* props);
  // From the kind's state event.
  void state_changed(pw_stream_state state, const char* error);

  ServiceConnection& service_;
  const core::Ref<Stream> served_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};

 private:
  const char* const kind_;
  uint32_t indexed_id_ = SPA_ID_INVALID;  // the node id the publication knows it by
  bool published_ = false;
};

}  // namespace kavren::cmio::pipewire
