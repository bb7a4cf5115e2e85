// The process's one connection to the PipeWire server, made on first use and kept until the
// process ends (a lost connection is not made again). Its registry follows every video source node
// (with the properties and formats of its own info and EnumFormat parameters) and every device, on
// the connection's own thread.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera_formats.h"
#include "kavren/pipewire/connection.h"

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

class MediaServer final : private kavren::pipewire::Connection::Listener {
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
  class Lock : public kavren::pipewire::ThreadLoop::Lock {
   public:
    explicit Lock(MediaServer& server) : kavren::pipewire::ThreadLoop::Lock(server.loop_) {}
  };
  pw_core* core() const { return connection_.core(); }

  struct NodeEntry;
  struct DeviceEntry;

 private:
  MediaServer();
  void connect();
  // Under the lock: the server has answered what the registry listed, then what the objects bound
  // meanwhile tell, then their formats.
  bool settled();
  void global_added(uint32_t id, const char* type, const kavren::pipewire::Properties& props) override;
  void global_removed(uint32_t id) override;
  void connection_lost(int res, const char* message) override;

  Reach reach_ = Reach::kAbsent;
  kavren::pipewire::ThreadLoop loop_{"kavren-capture"};
  kavren::pipewire::Connection connection_{loop_, *this};
  int access_error_ = 0;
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
