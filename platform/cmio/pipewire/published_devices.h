// Internal: the devices the camera service has published, as the server's registry shows them to
// a client. Devices and streams are rebuilt from the stream nodes (their custom properties come
// from each bound node's info); object IDs are handed out once per node serial and device, never
// reused, so they stay valid for the life of the process while node IDs of the server are reused.
// Runs under the client connection's lock.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavren/cmio/hardware.h"
#include "kavren/pipewire/connection.h"

namespace kavren::cmio::pipewire {

// A stream node of a published device, as its info describes it.
struct StreamNode {
  ObjectID id = kObjectUnknown;
  ObjectID device = kObjectUnknown;
  uint64_t serial = 0;
  std::string node_name;
  std::string description;  // the stream's localized name
  StreamDirection direction = StreamDirection::kSource;
  int index = 0;            // in the device's stream list
};

struct DeviceView {
  ObjectID id = kObjectUnknown;
  std::string uid;
  std::string name;
  std::vector<ObjectID> streams;  // in index order
};

class PublishedDevices {
 public:
  PublishedDevices();
  ~PublishedDevices();

  // The registry of `connection` lists a global or takes one away.
  void global_added(const kavren::pipewire::Connection& connection, uint32_t id, const char* type,
                    const kavren::pipewire::Properties& props);
  void global_removed(uint32_t id);
  // The connection is lost: everything it described is gone with it.
  void forget();
  // The connection is let go: its proxies go too.
  void clear();

  std::vector<DeviceView> devices() const;  // in ID order
  std::optional<DeviceView> device(ObjectID id) const;
  const StreamNode* stream(ObjectID id) const;

 private:
  struct BoundNode;
  void described(BoundNode* node, const pw_node_info* info);

  std::map<uint32_t, std::unique_ptr<BoundNode>> nodes_;  // by global ID
  std::map<uint64_t, StreamNode> streams_;                // by serial, described nodes of ours
  std::map<std::string, ObjectID> device_ids_;            // device key -> ID, while it has nodes
  std::map<ObjectID, std::pair<std::string, std::string>> device_name_;  // ID -> UID, name
  ObjectID next_id_ = kObjectSystemObject + 1;
};

}  // namespace kavren::cmio::pipewire
