// A PipeWire client that behaves as a careful application does while programs around it crash: it
// follows nodes by their properties, opens a stream on one when it appears and closes it when it
// goes, and connects again (every 50 ms) once the server went away. Everything runs on its own
// thread loop, so the bench's main thread may block (starting a server, waiting for a process)
// without delaying it.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <kavren/core/log.h>
#include <kavren/pipewire/kept_connection.h>
#include <kavren/pipewire/loop.h>
#include <kavren/pipewire/properties.h>

namespace kavren::bench {

// One stream opened on a node the follower picks.
class NodeFollower {
 public:
  virtual ~NodeFollower() = default;
  // Whether a node with these properties is the one to open.
  virtual bool matches(const kavren::pipewire::Properties& props) const = 0;
  // A stream on the node with this serial, connected; called on the loop thread.
  virtual pw_stream* open(pw_core* core, const char* serial) = 0;
};

class LiveClient final : private kavren::pipewire::KeptConnection::Owner {
 public:
  explicit LiveClient(std::vector<NodeFollower*> followers);
  ~LiveClient();  // closes every stream, then the connection and the thread go
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;

  // How often the connection was lost so far.
  int connections_lost() const { return lost_.load(); }

 private:
  struct Followed {
    NodeFollower* follower;
    std::map<uint32_t, std::string> nodes;  // matching node id -> serial, as the registry lists them
    uint32_t open_node = PW_ID_ANY;
    pw_stream* stream = nullptr;
  };

  void connected() override {}
  void disconnecting() override;
  void global_added(uint32_t id, const char* type, const kavren::pipewire::Properties& props) override;
  void global_removed(uint32_t id) override;
  void open_any(Followed& f);
  void close(Followed& f);

  std::vector<Followed> followed_;  // outlives the connection, whose last events may still read it
  std::atomic<int> lost_{0};
  const log::Logger log_{"bench", "live-client"};
  kavren::pipewire::ThreadLoop loop_{"bench-live-client"};
  kavren::pipewire::KeptConnection connection_{loop_, *this, log_, 50'000'000};
};

}  // namespace kavren::bench
