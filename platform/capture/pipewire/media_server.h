// The process's one connection to the PipeWire server, made on first use and kept until the
// process ends. Its registry follows every video source node (with the properties and formats
// of its own info and EnumFormat parameters) and every device, on the connection's own thread.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera_formats.h"

namespace kavren::capture::pipewire {

using Properties = std::map<std::string, std::string>;

// A camera as the server shows it now.
struct CameraNode {
  uint32_t id;
  uint64_t serial;  // never reused, unlike the id
  Properties node;
  Properties device;  // of the device the node belongs to; empty when it has none
  std::vector<FormatOffer> offers;  // merged, one per size
};

class MediaServer {
 public:
  enum class Reach { kConnected, kRefused, kAbsent };

  static MediaServer& instance();

  Reach reach() const { return reach_; }
  // The video source nodes in the server's order, once the server has answered every question
  // asked so far (properties and formats included).
  std::vector<CameraNode> cameras();
  bool node_present(uint64_t serial);

  // Calls `gone` on the connection's thread once the node with that serial goes away, or with
  // the server (at once when it is already gone). Returns an id for unwatch().
  uint64_t watch_node(uint64_t serial, std::function<void()> gone);
  void unwatch(uint64_t watch);

  // Everything that touches the connection's objects holds this lock (the thread loop's).
  class Lock {
   public:
    explicit Lock(MediaServer& server) : loop_(server.loop_) { pw_thread_loop_lock(loop_); }
    ~Lock() { pw_thread_loop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };
  pw_core* core() const { return core_; }

  struct NodeEntry;
  struct DeviceEntry;

 private:
  MediaServer();
  void connect();
  bool roundtrip();  // under the lock
  void add_global(uint32_t id, const char* type, const spa_dict* props);
  void remove_global(uint32_t id);
  void server_lost();

  Reach reach_ = Reach::kAbsent;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  int last_done_ = -1;
  int access_error_ = 0;
  bool lost_ = false;
  std::vector<std::unique_ptr<NodeEntry>> nodes_;  // in the server's order
  std::vector<std::unique_ptr<DeviceEntry>> devices_;
  struct Watch {
    uint64_t id;
    uint64_t serial;
    std::function<void()> gone;
  };
  std::vector<Watch> watches_;
  uint64_t next_watch_ = 1;

  friend struct Callbacks;
};

}  // namespace kavren::capture::pipewire
