#include "live_client.h"

#include <cstring>

#include <kavren/pipewire/connection.h>

namespace kavren::bench {

LiveClient::LiveClient(std::vector<NodeFollower*> followers) {
  for (NodeFollower* f : followers) followed_.push_back({f, {}, PW_ID_ANY, nullptr});
  loop_ = pw_thread_loop_new("bench-live-client", nullptr);
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  pw_thread_loop_lock(loop_);
  timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), on_timer, this);
  timespec first{0, 1}, period{0, 50'000'000};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &first, &period, false);
  pw_thread_loop_unlock(loop_);
  pw_thread_loop_start(loop_);
}

LiveClient::~LiveClient() {
  pw_thread_loop_lock(loop_);
  pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
  disconnect();
  pw_thread_loop_unlock(loop_);
  pw_thread_loop_stop(loop_);
  pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

// The connection is mended here, never inside the core's own callback.
void LiveClient::on_timer(void* data, uint64_t) {
  auto* self = static_cast<LiveClient*>(data);
  if (self->broken_) {
    self->disconnect();
    ++self->lost_;
  }
  if (self->core_ == nullptr) self->connect();
}

void LiveClient::on_core_error(void* data, uint32_t id, int, int res, const char*) {
  if (kavren::pipewire::connection_lost_on_error(id, res)) static_cast<LiveClient*>(data)->broken_ = true;
}

void LiveClient::connect() {
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) return;  // no server yet: the next tick tries again
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
  }();
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_global;
    e.global_remove = on_global_remove;
    return e;
  }();
  pw_core_add_listener(core_, &core_listener_, &core_events, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
}

void LiveClient::disconnect() {
  for (Followed& f : followed_) {
    close(f);
    f.nodes.clear();
  }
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
  broken_ = false;
}

void LiveClient::on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* self = static_cast<LiveClient*>(data);
  if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
  const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
  if (serial == nullptr) return;
  for (Followed& f : self->followed_) {
    if (!f.follower->matches(*props)) continue;
    f.nodes[id] = serial;
    if (f.stream == nullptr) self->open_any(f);
  }
}

void LiveClient::on_global_remove(void* data, uint32_t id) {
  auto* self = static_cast<LiveClient*>(data);
  for (Followed& f : self->followed_) {
    if (f.nodes.erase(id) == 0 || f.open_node != id) continue;
    self->close(f);
    self->open_any(f);  // another node of the kind, if the registry lists one
  }
}

void LiveClient::open_any(Followed& f) {
  if (f.nodes.empty()) return;
  const auto& [id, serial] = *f.nodes.begin();
  f.stream = f.follower->open(core_, serial.c_str());
  f.open_node = f.stream != nullptr ? id : PW_ID_ANY;
}

void LiveClient::close(Followed& f) {
  if (f.stream != nullptr) pw_stream_destroy(f.stream);
  f.stream = nullptr;
  f.open_node = PW_ID_ANY;
}

}  // namespace kavren::bench
