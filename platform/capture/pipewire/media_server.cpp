#include "media_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kavren/core/connection_lost.h"

namespace kavren::capture::pipewire {
namespace {

// How long a question to the server may go unanswered before it counts as gone.
constexpr int64_t kAnswerLimitNs = 5 * SPA_NSEC_PER_SEC;

Properties to_map(const spa_dict* dict) {
  Properties out;
  if (dict == nullptr) return out;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key != nullptr && item->value != nullptr) out[item->key] = item->value;
  }
  return out;
}

}  // namespace

struct MediaServer::NodeEntry {
  MediaServer* server;
  uint32_t id;
  uint64_t serial;
  pw_proxy* proxy;
  spa_hook listener{};
  Properties props;
  bool info_seen = false;
  int enum_seq = 0;
  std::vector<FormatOffer> offers;  // as the camera lists them, before merging
};

struct MediaServer::DeviceEntry {
  uint32_t id;
  pw_proxy* proxy;
  spa_hook listener{};
  Properties props;
};

// The C callbacks of the connection's objects; they run on the connection's thread.
struct Callbacks {
  static void core_done(void* data, uint32_t id, int seq) {
    auto* s = static_cast<MediaServer*>(data);
    if (id == PW_ID_CORE) s->last_done_ = seq;
    pw_thread_loop_signal(s->loop_, false);
  }
  static void core_error(void* data, uint32_t id, int, int res, const char*) {
    auto* s = static_cast<MediaServer*>(data);
    if (!core::connection_lost_on_error(id, res)) return;
    if (res == -EACCES || res == -EPERM) s->access_error_ = res;
    s->server_lost();
    pw_thread_loop_signal(s->loop_, false);
  }
  static void global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    static_cast<MediaServer*>(data)->add_global(id, type, props);
  }
  static void global_remove(void* data, uint32_t id) {
    static_cast<MediaServer*>(data)->remove_global(id);
  }
  static void node_info(void* data, const pw_node_info* info) {
    auto* e = static_cast<MediaServer::NodeEntry*>(data);
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) e->props = to_map(info->props);
    e->info_seen = true;
    if (!(info->change_mask & PW_NODE_CHANGE_MASK_PARAMS)) return;
    for (uint32_t i = 0; i < info->n_params; ++i) {
      if (info->params[i].id != SPA_PARAM_EnumFormat || !(info->params[i].flags & SPA_PARAM_INFO_READ)) continue;
      e->offers.clear();
      // The answers carry the sequence number the call returns.
      e->enum_seq = pw_node_enum_params(reinterpret_cast<pw_node*>(e->proxy), 0, SPA_PARAM_EnumFormat, 0,
                                        UINT32_MAX, nullptr);
    }
  }
  static void node_param(void* data, int seq, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* e = static_cast<MediaServer::NodeEntry*>(data);
    if (id != SPA_PARAM_EnumFormat || seq != e->enum_seq) return;
    for (FormatOffer& offer : offers_from_param(param)) e->offers.push_back(std::move(offer));
  }
  static void device_info(void* data, const pw_device_info* info) {
    auto* e = static_cast<MediaServer::DeviceEntry*>(data);
    if (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) e->props = to_map(info->props);
  }
};

namespace {
// Event tables name only the events handled; the others stay empty.
const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = Callbacks::core_done;
  e.error = Callbacks::core_error;
  return e;
}();
const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = Callbacks::global;
  e.global_remove = Callbacks::global_remove;
  return e;
}();
const pw_node_events kNodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = Callbacks::node_info;
  e.param = Callbacks::node_param;
  return e;
}();
const pw_device_events kDeviceEvents = [] {
  pw_device_events e{};
  e.version = PW_VERSION_DEVICE_EVENTS;
  e.info = Callbacks::device_info;
  return e;
}();
}  // namespace

MediaServer& MediaServer::instance() {
  static MediaServer* server = new MediaServer();  // kept for the life of the process
  return *server;
}

MediaServer::MediaServer() {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("kavren-capture", nullptr);
  if (loop_ == nullptr || pw_thread_loop_start(loop_) < 0) return;
  Lock lock(*this);
  connect();
}

void MediaServer::connect() {
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (context_ == nullptr) return;
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    reach_ = (errno == EACCES || errno == EPERM) ? Reach::kRefused : Reach::kAbsent;
    return;
  }
  pw_core_add_listener(core_, &core_listener_, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registry_listener_, &kRegistryEvents, this);
  // The globals, then the answers of the objects bound meanwhile, then their formats.
  const bool answered = roundtrip() && roundtrip() && roundtrip();
  if (access_error_ != 0) {
    reach_ = Reach::kRefused;
  } else {
    reach_ = answered ? Reach::kConnected : Reach::kAbsent;
  }
}

bool MediaServer::roundtrip() {
  if (core_ == nullptr || lost_) return false;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, kAnswerLimitNs);
  while (last_done_ != seq && !lost_ && access_error_ == 0) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) return false;
  }
  return last_done_ == seq;
}

void MediaServer::add_global(uint32_t id, const char* type, const spa_dict* props) {
  if (std::string_view(type) == PW_TYPE_INTERFACE_Device) {
    auto entry = std::make_unique<DeviceEntry>();
    entry->id = id;
    entry->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, PW_VERSION_DEVICE, 0));
    if (entry->proxy == nullptr) return;
    pw_device_add_listener(reinterpret_cast<pw_device*>(entry->proxy), &entry->listener, &kDeviceEvents,
                           entry.get());
    devices_.push_back(std::move(entry));
    return;
  }
  if (std::string_view(type) != PW_TYPE_INTERFACE_Node) return;
  const char* media_class = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
  if (media_class == nullptr || std::string_view(media_class) != "Video/Source") return;
  const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
  auto entry = std::make_unique<NodeEntry>();
  entry->server = this;
  entry->id = id;
  entry->serial = serial != nullptr ? std::strtoull(serial, nullptr, 10) : id;
  entry->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, PW_VERSION_NODE, 0));
  if (entry->proxy == nullptr) return;
  pw_node_add_listener(reinterpret_cast<pw_node*>(entry->proxy), &entry->listener, &kNodeEvents, entry.get());
  nodes_.push_back(std::move(entry));
}

void MediaServer::remove_global(uint32_t id) {
  std::erase_if(devices_, [id](const auto& d) {
    if (d->id != id) return false;
    pw_proxy_destroy(d->proxy);
    return true;
  });
  auto node = std::find_if(nodes_.begin(), nodes_.end(), [id](const auto& n) { return n->id == id; });
  if (node == nodes_.end()) return;
  const uint64_t serial = (*node)->serial;
  pw_proxy_destroy((*node)->proxy);
  nodes_.erase(node);
  std::vector<Watch> fired;
  std::erase_if(watches_, [&](Watch& w) {
    if (w.serial != serial) return false;
    fired.push_back(std::move(w));
    return true;
  });
  for (Watch& w : fired) w.gone();
}

void MediaServer::server_lost() {
  lost_ = true;
  std::vector<Watch> fired;
  fired.swap(watches_);
  for (Watch& w : fired) w.gone();
}

std::vector<CameraNode> MediaServer::cameras() {
  if (reach_ != Reach::kConnected) return {};
  Lock lock(*this);
  // New globals, then their properties, then their formats.
  if (!(roundtrip() && roundtrip() && roundtrip())) return {};
  std::vector<CameraNode> found;
  for (const auto& n : nodes_) {
    if (!n->info_seen) continue;
    CameraNode camera{n->id, n->serial, n->props, {}, merge_offers(n->offers)};
    const auto device_id = n->props.find(PW_KEY_DEVICE_ID);
    if (device_id != n->props.end()) {
      for (const auto& d : devices_) {
        if (std::to_string(d->id) == device_id->second) camera.device = d->props;
      }
    }
    found.push_back(std::move(camera));
  }
  return found;
}

bool MediaServer::node_present(uint64_t serial) {
  Lock lock(*this);
  return !lost_ && std::any_of(nodes_.begin(), nodes_.end(), [serial](const auto& n) { return n->serial == serial; });
}

uint64_t MediaServer::watch_node(uint64_t serial, std::function<void()> gone) {
  Lock lock(*this);
  const bool present = !lost_ && std::any_of(nodes_.begin(), nodes_.end(),
                                             [serial](const auto& n) { return n->serial == serial; });
  if (!present) {
    gone();
    return 0;
  }
  watches_.push_back({next_watch_, serial, std::move(gone)});
  return next_watch_++;
}

void MediaServer::unwatch(uint64_t watch) {
  Lock lock(*this);
  std::erase_if(watches_, [watch](const Watch& w) { return w.id == watch; });
}

}  // namespace kavren::capture::pipewire
