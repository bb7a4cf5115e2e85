// Internal: the client side of the camera service on PipeWire. One connection per process, made
// on the first call and made again after the server went away. Devices and streams are rebuilt
// from the registry's stream nodes (their custom properties come from each bound node's info);
// object IDs are handed out once per node serial and device, never reused, so they stay valid for
// the life of the process while node IDs of the server are reused. Everything here runs under the
// thread loop's lock: the calls take it, the loop's callbacks hold it.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavren/cmio/hardware.h"

namespace kavren::cmio::pipewire_client {

class Feeder;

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

class ClientService {
 public:
  static ClientService& instance();

  // Holds the loop's lock while it lives; the constructor also (re)connects when needed.
  class Session {
   public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ClientService& service() { return service_; }

   private:
    ClientService& service_;
  };

  std::vector<DeviceView> devices() const;  // in ID order
  std::optional<DeviceView> device(ObjectID id) const;
  const StreamNode* stream(ObjectID id) const;

  // The feeder of a sink stream for this process (none until made).
  Feeder* feeder(ObjectID stream);
  Feeder* make_feeder(const StreamNode& stream);

  pw_core* core() const { return core_; }
  pw_loop* loop() const;
  // Wakes the loop to move queued frames (thread-safe, no lock needed).
  void wake();

 private:
  struct BoundNode;

  ClientService();
  void ensure_connected();
  bool connect();
  void disconnect();
  bool roundtrip();
  void forget_streams_not_present();
  void pump();

  void on_global(uint32_t id, const char* type, const spa_dict* props);
  void on_global_remove(uint32_t id);
  void on_node_info(BoundNode* node, const pw_node_info* info);
  void on_core_done(uint32_t id, int seq);
  void on_core_error(uint32_t id, int res, const char* message);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  spa_source* wake_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  bool broken_ = false;
  int pending_seq_ = -1;
  bool done_ = false;

  std::map<uint32_t, std::unique_ptr<BoundNode>> nodes_;  // by global ID
  std::map<uint64_t, StreamNode> streams_;                // by serial, described nodes of ours
  std::map<std::string, ObjectID> device_ids_;            // device key -> ID, while it has nodes
  std::map<ObjectID, std::pair<std::string, std::string>> device_name_;  // ID -> UID, name
  std::map<ObjectID, std::unique_ptr<Feeder>> feeders_;   // by stream ID
  ObjectID next_id_ = kObjectSystemObject + 1;

  friend struct Callbacks;
};

}  // namespace kavren::cmio::pipewire_client
