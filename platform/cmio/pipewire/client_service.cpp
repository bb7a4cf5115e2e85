#include "client_service.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client_feeder.h"
#include "kavren/core/connection_lost.h"
#include "node_keys.h"

namespace kavren::cmio::pipewire_client {
namespace {

constexpr int64_t kRoundtripLimitNs = 2'000'000'000;

std::string prop(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return value != nullptr ? value : "";
}

bool is_stream_node_class(const std::string& media_class) {
  return media_class == "Video/Source" || media_class == "Video/Sink";
}

}  // namespace

// A node whose class may make it one of ours; its info tells.
struct ClientService::BoundNode {
  ClientService* service = nullptr;
  uint64_t serial = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  std::string device_key;  // set once described as ours
};

struct Callbacks {
  static void global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    static_cast<ClientService*>(data)->on_global(id, type, props);
  }
  static void global_remove(void* data, uint32_t id) { static_cast<ClientService*>(data)->on_global_remove(id); }
  static void node_info(void* data, const pw_node_info* info) {
    auto* node = static_cast<ClientService::BoundNode*>(data);
    node->service->on_node_info(node, info);
  }
  static void done(void* data, uint32_t id, int seq) { static_cast<ClientService*>(data)->on_core_done(id, seq); }
  static void error(void* data, uint32_t id, int, int res, const char* message) {
    static_cast<ClientService*>(data)->on_core_error(id, res, message);
  }
  static void wake(void* data, uint64_t) { static_cast<ClientService*>(data)->pump(); }

  static constexpr pw_registry_events kRegistry = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = global;
    e.global_remove = global_remove;
    return e;
  }();
  static constexpr pw_node_events kNode = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = node_info;
    return e;
  }();
  static constexpr pw_core_events kCore = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = done;
    e.error = error;
    return e;
  }();
};

ClientService& ClientService::instance() {
  static ClientService* const service = new ClientService();  // never destroyed: its loop may still run
  return *service;
}

ClientService::ClientService() {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("kavren-cmio-client", nullptr);
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  wake_ = pw_loop_add_event(pw_thread_loop_get_loop(loop_), Callbacks::wake, this);
  pw_thread_loop_start(loop_);
}

pw_loop* ClientService::loop() const { return pw_thread_loop_get_loop(loop_); }

void ClientService::wake() { pw_loop_signal_event(loop(), wake_); }

ClientService::Session::Session() : service_(instance()) {
  pw_thread_loop_lock(service_.loop_);
  service_.ensure_connected();
}

ClientService::Session::~Session() { pw_thread_loop_unlock(service_.loop_); }

void ClientService::ensure_connected() {
  if (broken_) disconnect();
  if (core_ == nullptr && !connect()) disconnect();
  forget_streams_not_present();
}

bool ClientService::connect() {
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) return false;
  pw_core_add_listener(core_, &core_listener_, &Callbacks::kCore, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registry_listener_, &Callbacks::kRegistry, this);
  // The first round brings the globals (and binds ours), the second the bound nodes' info.
  return roundtrip() && roundtrip();
}

bool ClientService::roundtrip() {
  done_ = false;
  pending_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, kRoundtripLimitNs);
  while (!done_ && !broken_) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
  }
  return done_ && !broken_;
}

void ClientService::disconnect() {
  feeders_.clear();
  for (auto& [id, node] : nodes_) {
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
  }
  nodes_.clear();
  streams_.clear();
  device_ids_.clear();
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

void ClientService::forget_streams_not_present() {
  std::erase_if(feeders_, [&](const auto& entry) { return stream(entry.first) == nullptr; });
}

void ClientService::pump() {
  for (auto& [id, feeder] : feeders_) feeder->pump();
}

void ClientService::on_global(uint32_t id, const char* type, const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !is_stream_node_class(prop(props, PW_KEY_MEDIA_CLASS))) return;
  auto node = std::make_unique<BoundNode>();
  node->service = this;
  node->serial = std::strtoull(prop(props, PW_KEY_OBJECT_SERIAL).c_str(), nullptr, 10);
  node->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (node->proxy == nullptr) return;
  pw_proxy_add_object_listener(node->proxy, &node->listener, &Callbacks::kNode, node.get());
  nodes_[id] = std::move(node);
}

void ClientService::on_node_info(BoundNode* node, const pw_node_info* info) {
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0 || !node->device_key.empty()) return;
  const spa_dict* props = info->props;
  const std::string uid = prop(props, pipewire_keys::kDeviceUid);
  const std::string direction = prop(props, pipewire_keys::kStreamDirection);
  if (uid.empty() || (direction != pipewire_keys::kDirectionSource && direction != pipewire_keys::kDirectionSink)) {
    return;
  }
  // One device per publishing client: a second process publishing the same UID is another device.
  node->device_key = uid + '\n' + prop(props, PW_KEY_CLIENT_ID);
  auto [device, added] = device_ids_.try_emplace(node->device_key, next_id_);
  if (added) ++next_id_;
  StreamNode s;
  s.id = next_id_++;
  s.device = device->second;
  s.serial = node->serial;
  s.node_name = prop(props, PW_KEY_NODE_NAME);
  s.description = prop(props, PW_KEY_NODE_DESCRIPTION);
  s.direction = direction == pipewire_keys::kDirectionSink ? StreamDirection::kSink : StreamDirection::kSource;
  s.index = std::atoi(prop(props, pipewire_keys::kStreamIndex).c_str());
  device_name_[s.device] = {uid, prop(props, pipewire_keys::kDeviceName)};
  streams_[node->serial] = s;
}

void ClientService::on_global_remove(uint32_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  BoundNode& node = *it->second;
  streams_.erase(node.serial);
  if (!node.device_key.empty()) {
    const bool last = std::none_of(nodes_.begin(), nodes_.end(), [&](const auto& other) {
      return other.first != id && other.second->device_key == node.device_key;
    });
    if (last) {
      device_name_.erase(device_ids_[node.device_key]);
      device_ids_.erase(node.device_key);
    }
  }
  spa_hook_remove(&node.listener);
  pw_proxy_destroy(node.proxy);
  nodes_.erase(it);
}

void ClientService::on_core_done(uint32_t id, int seq) {
  if (id != PW_ID_CORE || seq != pending_seq_) return;
  done_ = true;
  pw_thread_loop_signal(loop_, false);
}

void ClientService::on_core_error(uint32_t id, int res, const char*) {
  // The connection failed (the server went away or refused it): everything it described is gone
  // with it.
  if (!core::connection_lost_on_error(id, res)) return;
  broken_ = true;
  streams_.clear();
  device_ids_.clear();
  device_name_.clear();
  pw_thread_loop_signal(loop_, false);
}

std::vector<DeviceView> ClientService::devices() const {
  std::map<ObjectID, DeviceView> by_id;
  std::map<ObjectID, std::vector<const StreamNode*>> members;
  for (const auto& [serial, s] : streams_) members[s.device].push_back(&s);
  for (auto& [device, list] : members) {
    std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->index < b->index; });
    DeviceView view;
    view.id = device;
    const auto names = device_name_.find(device);
    if (names != device_name_.end()) std::tie(view.uid, view.name) = names->second;
    for (const StreamNode* s : list) view.streams.push_back(s->id);
    by_id[device] = std::move(view);
  }
  std::vector<DeviceView> out;
  for (auto& [id, view] : by_id) out.push_back(std::move(view));
  return out;
}

std::optional<DeviceView> ClientService::device(ObjectID id) const {
  for (auto& view : devices()) {
    if (view.id == id) return view;
  }
  return std::nullopt;
}

const StreamNode* ClientService::stream(ObjectID id) const {
  for (const auto& [serial, s] : streams_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Feeder* ClientService::feeder(ObjectID stream) {
  auto it = feeders_.find(stream);
  return it == feeders_.end() ? nullptr : it->second.get();
}

Feeder* ClientService::make_feeder(const StreamNode& stream) {
  auto& slot = feeders_[stream.id];
  slot = std::make_unique<Feeder>(*this, stream);
  return slot.get();
}

}  // namespace kavren::cmio::pipewire_client
