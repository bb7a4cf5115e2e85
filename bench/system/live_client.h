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
#include <memory>
#include <string>
#include <vector>

namespace kavren::bench {

// One stream opened on a node the follower picks.
class NodeFollower {
 public:
  virtual ~NodeFollower() = default;
  // Whether a node with these properties is the one to open.
  virtual bool matches(const spa_dict& props) const = 0;
  // A stream on the node with this serial, connected; called on the loop thread.
  virtual pw_stream* open(pw_core* core, const char* serial) = 0;
};

class LiveClient {
 public:
  explicit LiveClient(std::vector<NodeFollower*> followers);
  ~LiveClient();  // closes every stream and the connection, stops the thread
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

  static void on_timer(void* data, uint64_t);
  static void on_core_error(void* data, uint32_t id, int seq, int res, const char* message);
  static void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props);
  static void on_global_remove(void* data, uint32_t id);
  void connect();
  void disconnect();
  void open_any(Followed& f);
  void close(Followed& f);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  spa_source* timer_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook core_listener_{}, registry_listener_{};
  bool broken_ = false;  // the core reported an error of the connection: torn down at the next tick
  std::atomic<int> lost_{0};
  std::vector<Followed> followed_;
};

}  // namespace kavren::bench
