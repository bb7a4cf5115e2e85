// Internal: the client side of the camera service on PipeWire. One connection per process, made
// on the first call and made again after the server went away; the devices are read from its
// registry (published_devices.*), and a sink stream is fed through a Feed of this process.
// Everything here runs under the thread loop's lock: the calls take it, the loop's callbacks hold
// it.
#pragma once

#include <pipewire/pipewire.h>

#include <map>
#include <memory>

#include "kavren/media/pixel_buffer.h"
#include "kavren/pipewire/connection.h"
#include "published_devices.h"

namespace kavren::cmio::pipewire {

class Feed;

class ClientService final : private kavren::pipewire::Connection::Listener {
 public:
  static ClientService& instance();

  // Holds the loop's lock while it lives; the constructor also (re)connects when needed.
  class Session {
   public:
    Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ClientService& service() { return service_; }

   private:
    ClientService& service_;
    kavren::pipewire::ThreadLoop::Lock lock_;
  };

  const PublishedDevices& published() const { return published_; }

  // A link buffer of the feed this process runs now, under the loop's lock (without connecting:
  // a pool's buffer never waits for the server).
  media::PixelBufferLender::Loan lend(int32_t width, int32_t height, core::Ref<media::PixelBuffer>* out);

  // The feed of a sink stream from this process (none until made).
  Feed* feed(ObjectID stream);
  Feed* make_feed(const StreamNode& stream);

  pw_core* core() const { return connection_.core(); }
  pw_loop* loop() const { return loop_.loop(); }
  // Wakes the loop to move queued frames (thread-safe, no lock needed).
  void wake();

 private:
  ClientService();
  void ensure_connected();
  bool connect();
  void disconnect();
  void forget_streams_not_present();
  void pump();

  void global_added(uint32_t id, const char* type, const kavren::pipewire::Properties& props) override;
  void global_removed(uint32_t id) override;
  void connection_lost(int res, const char* message) override;

  kavren::pipewire::ThreadLoop loop_{"kavren-cmio-client"};
  kavren::pipewire::Connection connection_{loop_, *this};
  spa_source* wake_ = nullptr;
  PublishedDevices published_;
  std::map<ObjectID, std::unique_ptr<Feed>> feeds_;  // by stream ID
};

}  // namespace kavren::cmio::pipewire
