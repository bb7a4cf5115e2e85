// The connection: context, core, registry, syncs and the lost-connection rule.
#include "kavren/pipewire/connection.h"

#include <pipewire/pipewire.h>

#include <optional>

namespace kavren::pipewire {

void Connection::Listener::global_added(uint32_t, const char*, const Properties&) {}
void Connection::Listener::global_removed(uint32_t) {}
void Connection::Listener::connection_lost(int, const char*) {}

namespace {

// PipeWire's own configuration for clients with real-time streams: it loads the rt module, which
// makes the data thread real-time where the limits or RTKit allow and otherwise leaves it be.
constexpr const char* kRealTimeConfig = "client-rt.conf";

// Falls back to the default configuration when the real-time one yields no context, so asking for
// real-time can cost the scheduling but not the connection.
pw_context* new_context(pw_loop* loop, Connection::DataThread data_thread) {
  if (data_thread == Connection::DataThread::kRealTime) {
    pw_context* context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, kRealTimeConfig, nullptr), 0);
    if (context != nullptr) return context;  // else that configuration is not installed
  }
  return pw_context_new(loop, nullptr, 0);
}

}  // namespace

// Passing the loop as `waits` is what lets roundtrip() block and wake() signal. The main loop
// constructor below passes null, so there roundtrip() returns false at once and answers come
// through sync().
Connection::Connection(ThreadLoop& loop, Listener& listener, Registry registry)
    : Connection(loop.loop(), &loop, listener, registry, DataThread::kOrdinary) {}

Connection::Connection(MainLoop& loop, Listener& listener, Registry registry, DataThread data_thread)
    : Connection(loop.loop(), nullptr, listener, registry, data_thread) {}

Connection::Connection(pw_loop* loop, ThreadLoop* waits, Listener& listener, Registry registry,
                       DataThread data_thread)
    : loop_(loop), waits_(waits), listener_(listener), follow_(registry) {
  // Without a loop there is no context, and connect() then returns false.
  if (loop_ == nullptr) return;
  std::optional<ThreadLoop::Lock> lock;  // a thread loop's thread already runs
  if (waits_ != nullptr) lock.emplace(*waits_);
  context_ = new_context(loop_, data_thread);
}

// The lock is held to the end of the body, keeping the loop's thread out while the proxies go, and
// after them the context they depend on.
Connection::~Connection() {
  std::optional<ThreadLoop::Lock> lock;
  if (waits_ != nullptr) lock.emplace(*waits_);
  disconnect();
  if (context_ != nullptr) pw_context_destroy(context_);
}

bool Connection::connect() {
  // PipeWire keeps a pointer to the event table rather than a copy, so the tables are static and
  // outlive each hook that uses them.
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = on_done;
    e.error = on_error;
    return e;
  }();
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_global;
    e.global_remove = on_global_remove;
    return e;
  }();
  if (context_ == nullptr) return false;
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) return false;
  lost_ = false;
  pw_core_add_listener(core_, &core_listener_, &core_events, this);
  if (follow_ == Registry::kFollowed) {
    // The caller holds the loop's lock or is on its thread, so no event is dispatched between this
    // request and adding the listener, and no global is missed.
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
  }
  return true;
}

// Can be called repeatedly, since each part is skipped when already null. Hooks come off before
// their proxies are destroyed, so no event reaches this object during teardown, and the registry
// goes before the core it was made on. Clearing lost_ leaves a plain unconnected state from which
// connect() can start again.
void Connection::disconnect() {
  syncs_.clear();
  if (registry_ != nullptr) {
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  if (core_ != nullptr) {
    spa_hook_remove(&core_listener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  lost_ = false;
}

void Connection::destroy(uint32_t id) const {
  if (registry_ != nullptr) pw_registry_destroy(registry_, id);
}

void Connection::sync(std::function<void()> done) {
  // With no core, `done` is dropped without being run.
  if (core_ == nullptr) return;
  // The returned sequence number comes back in on_done. The answer cannot overtake this store,
  // because the loop is not dispatching meanwhile. If the connection is lost first, the entry
  // stays until disconnect() clears it.
  syncs_[pw_core_sync(core_, PW_ID_CORE, 0)] = std::move(done);
}

bool Connection::roundtrip(int64_t limit_ns) {
  if (core_ == nullptr || lost_ || waits_ == nullptr) return false;
  bool answered = false;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  // The lambda refers to a local variable, so its entry must be gone from syncs_ before this
  // function returns, also after a timeout.
  syncs_[seq] = [&answered] { answered = true; };
  // Waiting releases the lock, which lets on_done or on_error run on the loop's thread and end the
  // wait.
  waits_->wait_until([&] { return answered || lost_; }, limit_ns);
  syncs_.erase(seq);  // an answer that comes later finds nothing to run
  return answered && !lost_;
}

void Connection::wake() {
  if (waits_ != nullptr) waits_->signal();
}

void Connection::on_done(void* data, uint32_t id, int seq) {
  auto* self = static_cast<Connection*>(data);
  auto it = self->syncs_.find(seq);
  if (id == PW_ID_CORE && it != self->syncs_.end()) {
    // Moved out and erased before the call, so `done` may itself call sync() or disconnect() and
    // change syncs_ without invalidating what is running.
    std::function<void()> done = std::move(it->second);
    self->syncs_.erase(it);
    done();
  }
  self->wake();
}

void Connection::on_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<Connection*>(data);
  // EPIPE on object 0 goes on; ENOENT on object 0, or an error on object 5, stops here. Later core
  // errors stop too, so the listener hears of one loss per connection.
  if (!connection_lost_on_error(id, res) || self->lost_) return;
  // Set before the listener is called, so lost() is already true inside connection_lost().
  self->lost_ = true;
  self->listener_.connection_lost(res, message);
  self->wake();
}

void Connection::on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  static_cast<Connection*>(data)->listener_.global_added(id, type, Properties(props));
}

void Connection::on_global_remove(void* data, uint32_t id) {
  static_cast<Connection*>(data)->listener_.global_removed(id);
}

}  // namespace kavren::pipewire
