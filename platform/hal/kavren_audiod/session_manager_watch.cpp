#include "session_manager_watch.h"

#include <pipewire/extensions/metadata.h>

#include <cstring>

namespace kavren::audiod {

SessionManagerWatch::SessionManagerWatch(pw_core* core, std::function<void()> returned)
    : returned_(std::move(returned)), registry_(pw_core_get_registry(core, PW_VERSION_REGISTRY, 0)) {
  static constexpr pw_registry_events kEvents = [] {
    pw_registry_events events = {};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = on_global;
    events.global_remove = on_global_remove;
    return events;
  }();
  if (registry_ != nullptr) pw_registry_add_listener(registry_, &listener_, &kEvents, this);
}

SessionManagerWatch::~SessionManagerWatch() {
  if (registry_ == nullptr) return;
  spa_hook_remove(&listener_);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
}

void SessionManagerWatch::on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                                    const spa_dict* props) {
  auto* self = static_cast<SessionManagerWatch*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || props == nullptr) return;
  const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
  if (name == nullptr || std::strcmp(name, "default") != 0) return;
  self->metadata_ = id;
  if (!self->went_) return;
  self->went_ = false;
  self->returned_();
}

void SessionManagerWatch::on_global_remove(void* data, uint32_t id) {
  auto* self = static_cast<SessionManagerWatch*>(data);
  if (id != self->metadata_) return;
  self->metadata_ = SPA_ID_INVALID;
  self->went_ = true;
}

}  // namespace kavren::audiod
