// A connection kept up for the life of a program that serves the server's clients: keep()
// connects at once and, while no server takes the connection, again every second (or the owner's
// interval); a connection
// found lost is let go and made anew the same way. Three lines tell the story in the owner's log:
// one when no server can be reached (once, however long that lasts), one when a server is reached
// after that or after a loss, and one when the server of a working connection went away. (A
// socket that accepted the connection while its server was shutting down, whose registry never
// listed anything, is no server that went away.)
//
// Threads: keep() with the loop's lock held; the owner is called on the loop's thread.
#pragma once

#include "kavren/core/log.h"
#include "kavren/pipewire/connection.h"

namespace kavren::pipewire {

class KeptConnection final : private Connection::Listener, public Connection {
 public:
  class Owner : public Connection::Listener {
   public:
    // A new connection was made: what the owner publishes goes on it now.
    virtual void connected() = 0;
    // The lost connection is let go right after this call: the owner drops what it made on it.
    virtual void disconnecting() = 0;

   protected:
    ~Owner() = default;
  };

  static constexpr uint64_t kRetryIntervalNs = 1'000'000'000;

  KeptConnection(ThreadLoop& loop, Owner& owner, const log::Logger& log, uint64_t retry_ns = kRetryIntervalNs);
  ~KeptConnection();

  // Connects now, unless connected or an attempt is already due.
  void keep();

 private:
  void attempt();
  void arm(uint64_t delay_ns);
  static void on_timer(void* data, uint64_t expirations);
  void global_added(uint32_t id, const char* type, const Properties& props) override;
  void global_removed(uint32_t id) override;
  void connection_lost(int res, const char* message) override;

  ThreadLoop& loop_;
  Owner& owner_;
  const log::Logger& log_;
  const uint64_t retry_ns_;
  spa_source* timer_ = nullptr;
  bool armed_ = false;
  bool unreachable_logged_ = false;
  bool ever_connected_ = false;
  bool answered_ = false;  // the registry of this connection has listed something
};

}  // namespace kavren::pipewire
