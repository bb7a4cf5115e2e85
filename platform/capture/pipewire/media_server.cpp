/*
 * Mirrors the PipeWire server's cameras and devices in lists that are filled by events on the
 * connection's thread and read under the loop's lock. A registry entry is bound to a proxy, whose
 * info event brings its properties and, for a node, sets off a query for its formats; the answers
 * gather in the entry until cameras() merges them. Since one step is asked for only when the one
 * before it is answered, readers wait for several round trips first. Watches are tied to a node's
 * serial and end with the node or with the connection.
 */
#include "media_server.h"

#include <algorithm>
#include <cerrno>

namespace kavren::capture::pipewire {
namespace {

// How long a question to the server may go unanswered before it counts as gone.
constexpr int64_t kAnswerLimitNs = 5 * SPA_NSEC_PER_SEC;

}  // namespace

// PipeWire keeps the address of the entry and of its hook, so entries sit behind unique_ptr and
// stay put when the vector grows.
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
  static void node_info(void* data, const pw_node_info* info) {
    auto* e = static_cast<MediaServer::NodeEntry*>(data);
    // Info events repeat during a node's life and flag what changed; properties not flagged keep
    // their last value.
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) e->props = kavren::pipewire::Properties(info->props).all();
    e->info_seen = true;
    if (!(info->change_mask & PW_NODE_CHANGE_MASK_PARAMS)) return;
    for (uint32_t i = 0; i < info->n_params; ++i) {
      if (info->params[i].id != SPA_PARAM_EnumFormat || !(info->params[i].flags & SPA_PARAM_INFO_READ)) continue;
      // The new query lists the formats from the start, so offers left from the last one would
      // appear twice.
      e->offers.clear();
      // The answers carry the sequence number the call returns.
      e->enum_seq = pw_node_enum_params(reinterpret_cast<pw_node*>(e->proxy), 0, SPA_PARAM_EnumFormat, 0,
                                        UINT32_MAX, nullptr);
    }
  }
  static void node_param(void* data, int seq, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* e = static_cast<MediaServer::NodeEntry*>(data);
    // When a second query overtakes the first, late answers to the first bear the old number and
    // are dropped here.
    if (id != SPA_PARAM_EnumFormat || seq != e->enum_seq) return;
    for (FormatOffer& offer : offers_from_param(param)) e->offers.push_back(std::move(offer));
  }
  static void device_info(void* data, const pw_device_info* info) {
    auto* e = static_cast<MediaServer::DeviceEntry*>(data);
    if (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) e->props = kavren::pipewire::Properties(info->props).all();
  }
};

namespace {
// Event tables name only the events handled; the others stay empty.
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

// Without a running loop reach_ stays kAbsent and cameras() returns an empty list.
MediaServer::MediaServer() {
  if (!loop_.running()) return;
  Lock lock(*this);
  connect();
}

void MediaServer::connect() {
  if (!connection_.connect()) {
    reach_ = (errno == EACCES || errno == EPERM) ? Reach::kRefused : Reach::kAbsent;
    return;
  }
  // Access can also be denied after the connection is made; connection_lost() then records the
  // error, which outranks a missing answer below.
  const bool answered = settled();
  if (access_error_ != 0) {
    reach_ = Reach::kRefused;
  } else {
    reach_ = answered ? Reach::kConnected : Reach::kAbsent;
  }
}

// The limit holds for each trip: a silent server costs 5 s, one that answers just in time nearly
// 15 s. With one trip fewer a new camera could be listed without its formats.
bool MediaServer::settled() {
  return connection_.roundtrip(kAnswerLimitNs) && connection_.roundtrip(kAnswerLimitNs) &&
         connection_.roundtrip(kAnswerLimitNs);
}

void MediaServer::global_added(uint32_t id, const char* type, const kavren::pipewire::Properties& props) {
  if (std::string_view(type) == PW_TYPE_INTERFACE_Device) {
    auto entry = std::make_unique<DeviceEntry>();
    entry->id = id;
    entry->proxy = connection_.bind<pw_proxy>(id, type, PW_VERSION_DEVICE);
    if (entry->proxy == nullptr) return;
    pw_device_add_listener(reinterpret_cast<pw_device*>(entry->proxy), &entry->listener, &kDeviceEvents,
                           entry.get());
    devices_.push_back(std::move(entry));
    return;
  }
  if (std::string_view(type) != PW_TYPE_INTERFACE_Node) return;
  if (props.text(PW_KEY_MEDIA_CLASS) != "Video/Source") return;
  auto entry = std::make_unique<NodeEntry>();
  entry->server = this;
  entry->id = id;
  // A node that publishes no serial is known by its id, so that watches still have a key.
  entry->serial = props.number(PW_KEY_OBJECT_SERIAL).value_or(id);
  entry->proxy = connection_.bind<pw_proxy>(id, type, PW_VERSION_NODE);
  if (entry->proxy == nullptr) return;
  pw_node_add_listener(reinterpret_cast<pw_node*>(entry->proxy), &entry->listener, &kNodeEvents, entry.get());
  nodes_.push_back(std::move(entry));
}

void MediaServer::global_removed(uint32_t id) {
  std::erase_if(devices_, [id](const auto& d) {
    if (d->id != id) return false;
    pw_proxy_destroy(d->proxy);
    return true;
  });
  auto node = std::find_if(nodes_.begin(), nodes_.end(), [id](const auto& n) { return n->id == id; });
  if (node == nodes_.end()) return;
  const uint64_t serial = (*node)->serial;
  // The proxy goes before its entry, because its listener list links to the hook inside the entry.
  pw_proxy_destroy((*node)->proxy);
  nodes_.erase(node);
  // The watches leave the list before any is called, so a callback may add or remove watches
  // without disturbing the walk, and each fires once.
  std::vector<Watch> fired;
  std::erase_if(watches_, [&](Watch& w) {
    if (w.serial != serial) return false;
    fired.push_back(std::move(w));
    return true;
  });
  for (Watch& w : fired) w.gone();
}

// Every camera goes with the server.
void MediaServer::connection_lost(int res, const char*) {
  if (res == -EACCES || res == -EPERM) access_error_ = res;
  std::vector<Watch> fired;
  fired.swap(watches_);
  for (Watch& w : fired) w.gone();
}

std::vector<CameraNode> MediaServer::cameras() {
  // Only connect() writes reach_, during construction, so it is read before the lock is taken.
  if (reach_ != Reach::kConnected) return {};
  Lock lock(*this);
  if (!settled()) return {};
  std::vector<CameraNode> found;
  for (const auto& n : nodes_) {
    if (!n->info_seen) continue;
    CameraNode camera{n->id, n->serial, n->props, {}, merge_offers(n->offers)};
    const auto device_id = n->props.find(PW_KEY_DEVICE_ID);
    if (device_id != n->props.end()) {
      for (const auto& d : devices_) {
        // Properties are text, so device 42 is compared as "42". With no match the device
        // properties stay empty.
        if (std::to_string(d->id) == device_id->second) camera.device = d->props;
      }
    }
    found.push_back(std::move(camera));
  }
  return found;
}

bool MediaServer::node_present(uint64_t serial) {
  Lock lock(*this);
  // A lost connection leaves its entries in nodes_, so the list alone does not prove that a node
  // is there.
  return !connection_.lost() && std::any_of(nodes_.begin(), nodes_.end(), [serial](const auto& n) { return n->serial == serial; });
}

uint64_t MediaServer::watch_node(uint64_t serial, std::function<void()> gone) {
  Lock lock(*this);
  // Looking and registering share one hold of the lock; otherwise the node could go in between and
  // the watch would never fire.
  const bool present = !connection_.lost() && std::any_of(nodes_.begin(), nodes_.end(),
                                             [serial](const auto& n) { return n->serial == serial; });
  if (!present) {
    // This call runs on the caller's thread with the lock held. Real ids start at 1, so unwatch(0)
    // removes nothing.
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
