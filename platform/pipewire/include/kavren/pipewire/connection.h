// A connection to the user's PipeWire server: its context, its core and, when followed, its
// registry, on a loop the owner chose. It tells its listener, on the loop's thread, what the
// registry lists and when the connection is lost, and lets the owner wait for the server (a sync
// answered once the server has handled everything sent before it).
//
// The lost-connection rule: an error the server reports about the core object itself (object 0)
// means the connection is lost. The protocol reports a hang-up as EPIPE, a reset as ECONNRESET, a
// message whose descriptors could not be taken in (the process out of descriptors) as EPROTO, and
// in each case it has stopped reading the connection: nothing more will come, the objects made on
// it are gone or going. A connection whose core reported any other error is not trusted either,
// with one exception: ENOENT on the core is the server's notice that a message named an object it
// had already removed ("unknown resource N op:M"), which happens whenever a proxy is destroyed
// while the server is removing its object (a link that failed, a peer that left). The connection
// is sound then. Errors about other objects (a node, a link) leave it standing.
//
// Threads: every call holds the loop's lock (a thread loop's) or runs on the loop's thread (a main
// loop's); the listener is called on the loop's thread.
#pragma once

#include <pipewire/core.h>
#include <pipewire/context.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>

#include "kavren/pipewire/loop.h"
#include "kavren/pipewire/properties.h"

namespace kavren::pipewire {

constexpr bool connection_lost_on_error(uint32_t object_id, int res) {
  return object_id == PW_ID_CORE && res != -ENOENT;
}

class Connection {
 public:
  class Listener {
   public:
    // The registry lists a global (each one once, in the server's order) or takes it away.
    virtual void global_added(uint32_t id, const char* type, const Properties& props);
    virtual void global_removed(uint32_t id);
    // The first error of the core object: the connection is lost. The owner lets go of it
    // (disconnect()) outside this call.
    virtual void connection_lost(int res, const char* message);

   protected:
    ~Listener() = default;
  };
  // Whether the connection asks for the server's registry.
  enum class Registry { kFollowed, kNotFollowed };
  // How the data thread (where the streams' real-time callbacks run) is scheduled: as any thread,
  // or real-time where the system allows it, as PipeWire's own audio tools are (its client-rt
  // configuration and rt module: RLIMIT_RTPRIO or RTKit); it stays ordinary, silently, where not.
  enum class DataThread { kOrdinary, kRealTime };

  // On a thread loop: roundtrip() waits on it.
  Connection(ThreadLoop& loop, Listener& listener, Registry registry = Registry::kFollowed);
  Connection(MainLoop& loop, Listener& listener, Registry registry = Registry::kFollowed,
             DataThread data_thread = DataThread::kOrdinary);
  // Disconnects.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the server; false, with errno set, when no server took the connection.
  bool connect();
  // Lets go of the connection and every proxy made on it; syncs not yet answered are forgotten.
  void disconnect();

  bool connected() const { return core_ != nullptr; }
  bool lost() const { return lost_; }
  pw_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }
  pw_registry* registry() const { return registry_; }

  // A proxy of a global the registry listed; none when there is no registry or the bind failed.
  template <typename T>
  T* bind(uint32_t id, const char* type, uint32_t version) const {
    return registry_ != nullptr ? static_cast<T*>(pw_registry_bind(registry_, id, type, version, 0)) : nullptr;
  }
  // Asks the server to destroy a global (one it lets this client destroy).
  void destroy(uint32_t id) const;

  // `done` runs on the loop once the server has handled everything sent before.
  void sync(std::function<void()> done);
  // Thread loop, lock held, off its thread: a sync, waited for at most `limit_ns`. False when the
  // server did not answer in time or the connection is lost.
  bool roundtrip(int64_t limit_ns);

 private:
  Connection(pw_loop* loop, ThreadLoop* waits, Listener& listener, Registry registry, DataThread data_thread);
  static void on_done(void* data, uint32_t id, int seq);
  static void on_error(void* data, uint32_t id, int seq, int res, const char* message);
  static void on_global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                        const spa_dict* props);
  static void on_global_remove(void* data, uint32_t id);
  // After an answer or a loss: wakes a roundtrip().
  void wake();

  pw_loop* const loop_;
  ThreadLoop* const waits_;  // the thread loop, when the connection runs on one
  Listener& listener_;
  const Registry follow_;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  bool lost_ = false;
  std::map<int, std::function<void()>> syncs_;  // sync sequence -> what runs when it is answered
};

}  // namespace kavren::pipewire
