// Connecting again and again, with one line each way.
#include "kavren/pipewire/kept_connection.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavren::pipewire {

// The interval is raised to at least 1 because a zero delay would disarm the timer instead of
// firing it, ending the retries.
KeptConnection::KeptConnection(ThreadLoop& loop, Owner& owner, const log::Logger& log, uint64_t retry_ns)
    : Connection(loop, *this), loop_(loop), owner_(owner), log_(log), retry_ns_(std::max<uint64_t>(retry_ns, 1)) {
  ThreadLoop::Lock lock(loop_);
  timer_ = pw_loop_add_timer(loop_.loop(), on_timer, this);
}

// The timer goes first, under the lock, so on_timer cannot run on a half-destroyed object. The
// base destructor disconnects afterwards.
KeptConnection::~KeptConnection() {
  ThreadLoop::Lock lock(loop_);
  if (timer_ != nullptr) pw_loop_destroy_source(loop_.loop(), timer_);
}

void KeptConnection::keep() {
  // A lost connection still counts as connected until the timer lets it go, so keep() does not
  // interfere with that pending step.
  if (!connected() && !armed_) attempt();
}

void KeptConnection::attempt() {
  if (!connect()) {
    if (!unreachable_logged_) {
      log_.log_error("no PipeWire server is reachable (%{public}s); trying again every %llu ms", std::strerror(errno),
                     static_cast<unsigned long long>(retry_ns_ / 1'000'000));
      unreachable_logged_ = true;
    }
    arm(retry_ns_);
    return;
  }
  // A first connection that succeeds at once is not logged.
  if (unreachable_logged_ || ever_connected_) log_.log_default("connected to the PipeWire server");
  unreachable_logged_ = false;
  ever_connected_ = true;
  // Reset for each connection, so connection_lost() judges whether this one had listed a global.
  answered_ = false;
  owner_.connected();
}

void KeptConnection::arm(uint64_t delay_ns) {
  arm_timer(loop_.loop(), timer_, delay_ns);
  armed_ = true;
}

// A connection cannot be let go from inside its own error event: the timer does it.
void KeptConnection::on_timer(void* data, uint64_t) {
  auto* self = static_cast<KeptConnection*>(data);
  self->armed_ = false;
  if (self->lost()) {
    // The owner goes first, while the core still exists, so it can destroy its own proxies
    // properly.
    self->owner_.disconnecting();
    self->disconnect();
  }
  // After a loss, disconnect() has just cleared the core, so the first new attempt follows at
  // once; the retry interval applies once that fails.
  if (!self->connected()) self->attempt();
}

void KeptConnection::global_added(uint32_t id, const char* type, const Properties& props) {
  answered_ = true;
  owner_.global_added(id, type, props);
}

void KeptConnection::global_removed(uint32_t id) { owner_.global_removed(id); }

void KeptConnection::connection_lost(int res, const char* message) {
  if (answered_) {
    log_.log_error("the PipeWire connection went away (%{public}s: %{public}s); connecting again",
                   message != nullptr ? message : "", std::strerror(-res));
  }
  owner_.connection_lost(res, message);
  // One nanosecond, in effect the loop's next turn, after this error event has returned.
  arm(1);
}

}  // namespace kavren::pipewire
