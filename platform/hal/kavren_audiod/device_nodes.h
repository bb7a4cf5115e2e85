// A device published on PipeWire: one Audio/Sink node per output stream (what applications play
// to) and one Audio/Source node per input stream (what they record from), named after the
// device's UID and described by its name, in the streams' format, with the device's latency
// reported to the graph. IO runs while at least one of the nodes runs.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "device_description.h"
#include "device_io.h"

struct pw_core;

namespace kavren::audiod {

class DeviceNodes {
 public:
  // Nodes that could not be made are logged and left out. `published` runs (on the main loop)
  // once the server has taken every node, or refused it.
  DeviceNodes(pw_core* core, AudioServerPlugInDriverRef driver, DeviceDescription device,
              std::function<void()> published = {});
  // Removes the nodes; stops IO when it runs.
  ~DeviceNodes();
  DeviceNodes(const DeviceNodes&) = delete;
  DeviceNodes& operator=(const DeviceNodes&) = delete;

  const DeviceDescription& device() const { return device_; }
  bool io_running() const { return io_.running(); }
  // Whether the server has taken (or refused) every node.
  bool published() const { return settled_nodes_ == nodes_.size(); }

  struct Node;
  // From a node's state callback: the node started or stopped running; it was taken or refused.
  void set_running(Node& node, bool running);
  void settled(Node& node);

 private:

  DeviceDescription device_;
  DeviceIo io_;
  std::vector<std::unique_ptr<Node>> nodes_;
  size_t running_nodes_ = 0;
  size_t settled_nodes_ = 0;
  std::function<void()> published_;
};

// The node name of a stream: the device UID, the direction, and the stream's index when it is
// not the first of its direction ("UID.output", "UID.input", "UID.input.2").
std::string node_name(const DeviceDescription& device, const StreamDescription& stream);

}  // namespace kavren::audiod
