// The published devices, rebuilt from the registry.
#include "published_devices.h"

#include <algorithm>

#include "node_keys.h"

namespace kavren::cmio::pipewire {
namespace {

using kavren::pipewire::Properties;

// Keeps a client's table of published devices and streams, built from the properties of the
// server's Video/Source and Video/Sink nodes. global_added binds such a node; its info then
// reaches described, which decides whether the node belongs here and hands out object IDs.
// global_removed undoes both steps for one node, forget empties the tables but leaves the proxies
// bound, and clear releases those as well. devices() is assembled from the tables on each call,
// and device() searches that result.
bool is_stream_node_class(const std::string& media_class) {
  return media_class == "Video/Source" || media_class == "Video/Sink";
}

}  // namespace

// A node whose class may make it one of ours; its info tells.
struct PublishedDevices::BoundNode {
  PublishedDevices* devices = nullptr;
  uint64_t serial = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  // While this is empty, described still examines the node; global_removed compares it to find
  // other nodes of the same device.
  std::string device_key;  // set once described as ours
};

PublishedDevices::PublishedDevices() = default;
PublishedDevices::~PublishedDevices() { clear(); }

void PublishedDevices::global_added(const kavren::pipewire::Connection& connection, uint32_t id, const char* type,
                                    const Properties& props) {
  // Static because the hook keeps a pointer to this table and does not copy it.
  static const pw_node_events events = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = [](void* data, const pw_node_info* info) {
      auto* node = static_cast<BoundNode*>(data);
      node->devices->described(node, info);
    };
    return e;
  }();
  if (std::string_view(type) != PW_TYPE_INTERFACE_Node || !is_stream_node_class(props.text(PW_KEY_MEDIA_CLASS))) return;
  auto node = std::make_unique<BoundNode>();
  node->devices = this;
  node->serial = props.number(PW_KEY_OBJECT_SERIAL).value_or(0);
  node->proxy = connection.bind<pw_proxy>(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
  if (node->proxy == nullptr) return;
  // The hook and its data pointer stay valid after the move below, since moving the unique_ptr
  // does not move the BoundNode.
  pw_proxy_add_object_listener(node->proxy, &node->listener, &events, node.get());
  nodes_[id] = std::move(node);
}

void PublishedDevices::described(BoundNode* node, const pw_node_info* info) {
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0 || !node->device_key.empty()) return;
  const Properties props(info->props);
  const std::string uid = props.text(kKeyDeviceUid);
  const std::string direction = props.text(kKeyStreamDirection);
  // The key stays empty here, so a later info with changed properties is examined again.
  if (uid.empty() || (direction != kDirectionSource && direction != kDirectionSink)) {
    return;
  }
  // One device per publishing client: a second process publishing the same UID is another device.
  node->device_key = uid + '\n' + props.text(PW_KEY_CLIENT_ID);
  // Devices and streams draw on one counter, so their IDs cannot collide. With next_id_ at 10, the
  // first stream of a new device makes device 10 and stream 11; a second stream of that device
  // becomes 12.
  auto [device, added] = device_ids_.try_emplace(node->device_key, next_id_);
  if (added) ++next_id_;
  StreamNode s;
  s.id = next_id_++;
  s.device = device->second;
  s.serial = node->serial;
  s.node_name = props.text(PW_KEY_NODE_NAME);
  s.description = props.text(PW_KEY_NODE_DESCRIPTION);
  s.direction = direction == kDirectionSink ? StreamDirection::kSink : StreamDirection::kSource;
  s.index = int(props.number(kKeyStreamIndex).value_or(0));
  device_name_[s.device] = {uid, props.text(kKeyDeviceName)};
  streams_[node->serial] = s;
}

void PublishedDevices::global_removed(uint32_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  BoundNode& node = *it->second;
  streams_.erase(node.serial);
  if (!node.device_key.empty()) {
    // The node is still in the map at this point, so the search has to leave out its own ID.
    const bool last = std::none_of(nodes_.begin(), nodes_.end(), [&](const auto& other) {
      return other.first != id && other.second->device_key == node.device_key;
    });
    if (last) {
      // The name goes first because its key is looked up in device_ids_. A device published again
      // under the same key later gets a new ID.
      device_name_.erase(device_ids_[node.device_key]);
      device_ids_.erase(node.device_key);
    }
  }
  // The hook lives inside the BoundNode, so it is unlinked before the erase frees that memory.
  spa_hook_remove(&node.listener);
  pw_proxy_destroy(node.proxy);
  nodes_.erase(it);
}

void PublishedDevices::forget() {
  streams_.clear();
  device_ids_.clear();
  device_name_.clear();
}

void PublishedDevices::clear() {
  for (auto& [id, node] : nodes_) {
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
  }
  nodes_.clear();
  streams_.clear();
  device_ids_.clear();
}

std::vector<DeviceView> PublishedDevices::devices() const {
  std::map<ObjectID, DeviceView> by_id;
  std::map<ObjectID, std::vector<const StreamNode*>> members;
  for (const auto& [serial, s] : streams_) members[s.device].push_back(&s);
  for (auto& [device, list] : members) {
    // The lists arrive in serial order and the sort is stable, so streams with equal indexes keep
    // that order.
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

std::optional<DeviceView> PublishedDevices::device(ObjectID id) const {
  for (auto& view : devices()) {
    if (view.id == id) return view;
  }
  return std::nullopt;
}

// The pointer leads into streams_ and holds only until that node is removed or the tables are
// emptied.
const StreamNode* PublishedDevices::stream(ObjectID id) const {
  for (const auto& [serial, s] : streams_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

}  // namespace kavren::cmio::pipewire
