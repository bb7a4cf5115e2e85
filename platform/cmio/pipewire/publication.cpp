// Publishing the streams as nodes.
#include "publication.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "kavren/cmio/properties.h"
#include "kavren/core/service_notify.h"
#include "kavren/core/string.h"
#include "node_keys.h"
#include "offered_formats.h"
#include "service_connection.h"
#include "sink_node.h"
#include "source_node.h"

namespace kavren::cmio::pipewire {

// Publishes the streams of the added providers as PipeWire nodes in two stages: a job on the
// provider's client queue collects models and formats in this struct, then takes the service's
// lock and makes the nodes. The maps by stream object id own the nodes; the index by node id only
// points at them and follows what each node reports through node_id_changed(). add() sums up the
// nodes to expect, and node_published() counts towards that sum to tell when the camera is ready.
struct Publication::StreamToPublish {
  core::Ref<Device> device;
  core::Ref<Stream> stream;
  int index;  // in the device's stream list
  std::string model;
  OfferedFormats formats;  // a source stream's
};

namespace {

// The device model its source reports, for the node properties.
std::string read_model(Device* device) {
  auto source = device->source();
  if (!source) return "";
  auto props = source->device_properties({kPropertyDeviceModel}, nullptr);
  const auto* model = core::cast<core::String>(props->value(kPropertyDeviceModel));
  return model != nullptr ? std::string(model->utf8()) : std::string();
}

// node.name: a stable, plain name from the stream UID.
std::string node_name(const Stream* stream) {
  std::string uid = stream->stream_id()->text();
  // tolower() is defined only for unsigned char values and EOF, hence the unsigned parameter.
  std::transform(uid.begin(), uid.end(), uid.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return "kavren-" + uid;
}

pw_properties* node_properties(const Device* device, const std::string& model, const Stream* stream, int index) {
  const bool source = stream->direction() == StreamDirection::kSource;
  // The arguments are key and value pairs ended by nullptr. The temporary strings behind c_str()
  // live until the call returns, and PipeWire copies them.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, source ? "Capture" : "Playback", PW_KEY_MEDIA_CLASS,
      source ? "Video/Source" : "Video/Sink", PW_KEY_NODE_NAME, node_name(stream).c_str(), PW_KEY_NODE_DESCRIPTION,
      stream->localized_name().c_str(), kKeyDeviceUid, device->device_id()->text().c_str(), kKeyDeviceName,
      device->localized_name().c_str(), kKeyDeviceModel, model.c_str(), kKeyStreamUid,
      stream->stream_id()->text().c_str(), kKeyStreamDirection, source ? kDirectionSource : kDirectionSink,
      kKeyStreamIndex, std::to_string(index).c_str(), nullptr);
  if (source) pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Camera");
  if (source) pw_properties_set(props, PW_KEY_PRIORITY_DRIVER, kVideoDriverPriority);
  return props;
}

}  // namespace

Publication::Publication(ServiceConnection& service) : service_(service) {}
Publication::~Publication() = default;

bool Publication::add(Provider* provider) {
  for (auto& p : providers_) {
    // A provider held twice would be published twice and have its streams counted twice in the
    // expected total.
    if (p.get() == provider) return false;
  }
  providers_.push_back(core::Ref<Provider>::retain(provider));
  // The total covers the streams the provider has at this moment, sources and sinks alike.
  for (auto& device : provider->devices()) expected_nodes_ += device->streams().size();
  return true;
}

Provider* Publication::provider_of(const Stream* stream) const {
  for (auto& provider : providers_) {
    for (auto& device : provider->devices()) {
      for (auto& s : device->streams()) {
        if (s.get() == stream) return provider.get();
      }
    }
  }
  return nullptr;
}

void Publication::publish_all() {
  // Raised before the jobs are queued, so each carries the new number and a job left from an
  // earlier round fails the comparison in publish().
  ++generation_;
  published_nodes_ = 0;
  for (auto& provider : providers_) publish(provider.get());
}

void Publication::publish(Provider* provider) {
  // The job keeps the provider alive by a reference but holds this object by plain pointer, so the
  // object must outlive it.
  provider->client_queue()->async([this, provider = core::Ref<Provider>::retain(provider), generation = generation_] {
    std::vector<StreamToPublish> streams;
    for (auto& device : provider->devices()) {
      const std::string model = read_model(device.get());
      int index = 0;
      for (auto& stream : device->streams()) {
        OfferedFormats formats;
        if (stream->direction() == StreamDirection::kSource) formats = read_offered_formats(stream.get());
        // The index counts both directions together: a source listed first gets 0 and a sink after
        // it gets 1.
        streams.push_back({device, stream, index++, model, std::move(formats)});
      }
    }
    // Taken only after the reads, so the lock is not held while the provider's sources are called.
    // The connection and generation may have changed meanwhile and are therefore checked under it.
    ServiceConnection::Lock lock(service_);
    const auto& connection = service_.connection();
    if (!connection.connected() || connection.lost() || generation != generation_) return;  // the next one publishes
    for (const StreamToPublish& s : streams) make_node(s);
  });
}

void Publication::make_node(const StreamToPublish& s) {
  pw_properties* props = node_properties(s.device.get(), s.model, s.stream.get(), s.index);
  if (s.stream->direction() == StreamDirection::kSource) {
    // The node takes over props. Assigning over an earlier node of the same stream destroys that
    // one after the new one is built.
    sources_[s.stream->object_id()] = std::make_unique<SourceNode>(service_, s.stream, props, s.formats);
  } else {
    sinks_[s.stream->object_id()] = std::make_unique<SinkNode>(service_, s.stream, props);
  }
}

void Publication::clear() {
  sources_.clear();
  sinks_.clear();
  // ~Node() removes its listener before it destroys the stream, so no id change is reported from
  // there and the plain pointers have to be dropped here.
  by_node_id_.clear();
}

SourceNode* Publication::source_node(const Stream* stream) const {
  auto it = sources_.find(stream->object_id());
  return it != sources_.end() ? it->second.get() : nullptr;
}

SinkNode* Publication::sink_node(const Stream* stream) const {
  auto it = sinks_.find(stream->object_id());
  return it != sinks_.end() ? it->second.get() : nullptr;
}

SourceNode* Publication::source_at(uint32_t node_id) const {
  auto it = by_node_id_.find(node_id);
  // The index mixes both kinds of node, so the cast gives null for a sink's id.
  return it != by_node_id_.end() ? dynamic_cast<SourceNode*>(it->second) : nullptr;
}

SinkNode* Publication::sink_at(uint32_t node_id) const {
  auto it = by_node_id_.find(node_id);
  return it != by_node_id_.end() ? dynamic_cast<SinkNode*>(it->second) : nullptr;
}

void Publication::node_gone(uint32_t node_id) {
  for (auto& [stream, sink] : sinks_) sink->node_gone(node_id);
}

void Publication::node_id_changed(Node* node, uint32_t old_id, uint32_t new_id) {
  // The old entry goes only while it is still this node's. If another node was already indexed
  // under a reused id 40, this node's late change away from 40 leaves that entry alone.
  if (auto it = by_node_id_.find(old_id); it != by_node_id_.end() && it->second == node) by_node_id_.erase(it);
  if (new_id != SPA_ID_INVALID) by_node_id_[new_id] = node;
}

void Publication::node_published() {
  // Testing for equality lets one call per round through: with 4 nodes expected, the first three
  // return here and the fourth goes on. A node reports itself once, and publish_all() starts the
  // count again.
  if (++published_nodes_ != expected_nodes_) return;
  service_log().log_default("camera published on the PipeWire server (%zu nodes)", published_nodes_);
  // A later round, after publish_all() has run again, repeats the log line but not the readiness
  // notice.
  if (!ready_told_) core::notify_ready();
  ready_told_ = true;
}

}  // namespace kavren::cmio::pipewire
