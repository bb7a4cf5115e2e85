// The source stream's node.
#include "source_node.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "kavren/cmio/properties.h"
#include "node_keys.h"
#include "service_connection.h"

namespace kavren::cmio::pw_backend {
namespace {

constexpr size_t kParamBytes = 4096;

bool portrait(VideoSize s) { return s.height > s.width; }

// node.name: a stable, plain name from the stream UID.
std::string node_name(const Stream* stream) {
  std::string uid = stream->stream_id()->text();
  std::transform(uid.begin(), uid.end(), uid.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return "kavren-" + uid;
}

// Each size is offered twice: at the preferred rate alone, then with the range of rates. The
// capture code the common browsers share reads a range's second value (its lowest rate) as the
// highest rate and would take that; it finds the preferred rate as a fixed one first. Negotiation
// takes the first offer that fits, so a consumer that lets the camera choose gets the preferred
// rate, and one that asks for another rate of the range still gets it.
std::vector<const spa_pod*> build_offer(spa_pod_builder* b, const std::vector<VideoSize>& order,
                                        const RateRange& rates) {
  std::vector<const spa_pod*> params;
  for (const VideoSize& size : order) {
    params.push_back(build_format_at_rate(b, size, rates.preferred));
    params.push_back(build_fixed_format(b, size, rates));
  }
  return params;
}

}  // namespace

pw_properties* stream_node_properties(const Device* device, const std::string& model, const Stream* stream,
                                      int index) {
  namespace keys = pipewire_keys;
  const bool source = stream->direction() == StreamDirection::kSource;
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, source ? "Capture" : "Playback", PW_KEY_MEDIA_CLASS,
      source ? "Video/Source" : "Video/Sink", PW_KEY_NODE_NAME, node_name(stream).c_str(), PW_KEY_NODE_DESCRIPTION,
      stream->localized_name().c_str(), keys::kDeviceUid, device->device_id()->text().c_str(), keys::kDeviceName,
      device->localized_name().c_str(), keys::kDeviceModel, model.c_str(), keys::kStreamUid,
      stream->stream_id()->text().c_str(), keys::kStreamDirection, source ? keys::kDirectionSource : keys::kDirectionSink,
      keys::kStreamIndex, std::to_string(index).c_str(), nullptr);
  if (source) pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Camera");
  if (source) pw_properties_set(props, PW_KEY_PRIORITY_DRIVER, keys::kVideoDriverPriority);
  return props;
}

SourceNode::SourceNode(ServiceConnection& connection, pw_core* core, core::Ref<Stream> stream, pw_properties* props,
                       const OfferedFormats& formats)
    : connection_(connection), stream_(std::move(stream)), formats_(formats) {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.remove_buffer = on_remove_buffer;
    return e;
  }();
  pw_ = pw_stream_new(core, stream_->localized_name().c_str(), props);
  if (pw_ == nullptr) return;
  pw_stream_add_listener(pw_, &listener_, &events, this);
  offered_ = offer_order(formats_);
  uint8_t bytes[kParamBytes];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  std::vector<const spa_pod*> params = build_offer(&b, offered_, formats_.rates);
  pw_stream_connect(pw_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                    params.data(), uint32_t(params.size()));
}

SourceNode::~SourceNode() {
  if (pw_ != nullptr) pw_stream_destroy(pw_);
}

void SourceNode::restart() {
  if (pw_ == nullptr) return;
  pw_stream_set_active(pw_, false);
  pw_stream_set_active(pw_, true);
}

uint32_t SourceNode::node_id() const { return pw_ != nullptr ? pw_stream_get_node_id(pw_) : SPA_ID_INVALID; }

std::vector<VideoSize> SourceNode::offer_order(const OfferedFormats& formats) {
  std::vector<VideoSize> order;
  if (formats.sizes.empty()) return order;
  const size_t first = formats.effective >= 0 && size_t(formats.effective) < formats.sizes.size()
                           ? size_t(formats.effective) : 0;
  const VideoSize effective = formats.sizes[first];
  order.push_back(effective);
  for (size_t i = 0; i < formats.sizes.size(); ++i) {
    if (i != first && portrait(formats.sizes[i]) == portrait(effective)) order.push_back(formats.sizes[i]);
  }
  return order;
}

void SourceNode::offer(const OfferedFormats& formats) {
  formats_ = formats;
  const std::vector<VideoSize> order = offer_order(formats_);
  if (order == offered_) return;
  offered_ = order;
  update_params(order, formats_.rates);
}

void SourceNode::update_params(const std::vector<VideoSize>& order, const RateRange& rates) {
  if (pw_ == nullptr) return;
  uint8_t bytes[kParamBytes];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  std::vector<const spa_pod*> params = build_offer(&b, order, rates);
  pw_stream_update_params(pw_, params.data(), uint32_t(params.size()));
}

// The frame is copied into the next free buffer (the one copy of a frame on its way out) and the
// graph cycle is started at once, so it leaves now and not at some later cycle.
void SourceNode::send(media::SampleBuffer* sample) {
  media::PixelBuffer* image = sample->image_buffer();
  if (pw_ == nullptr || image == nullptr) return;
  if (image->width() != negotiated_.width || image->height() != negotiated_.height) return;
  pw_buffer* b = spare_ != nullptr ? std::exchange(spare_, nullptr) : pw_stream_dequeue_buffer(pw_);
  if (b == nullptr) return;  // every buffer is with a consumer: this frame is dropped
  if (!copy_frame(*image, &b->buffer->datas[0])) {
    spare_ = b;  // too small for this frame (buffers of another size are on their way): kept for the next
    return;
  }
  pw_stream_queue_buffer(pw_, b);
  pw_stream_trigger_process(pw_);
}

void SourceNode::on_remove_buffer(void* data, pw_buffer* buffer) {
  auto* self = static_cast<SourceNode*>(data);
  if (self->spare_ == buffer) self->spare_ = nullptr;
}

bool SourceNode::copy_frame(const media::PixelBuffer& image, spa_data* d) {
  const size_t row = size_t(image.width()) * 4;
  const size_t height = size_t(image.height());
  if (d->data == nullptr || d->maxsize < row * height) return false;
  image.lock(media::kLockReadOnly);
  const uint8_t* src = image.base_address();
  auto* dst = static_cast<uint8_t*>(d->data);
  if (image.bytes_per_row() == row) {
    std::memcpy(dst, src, row * height);
  } else {
    for (size_t y = 0; y < height; ++y) std::memcpy(dst + y * row, src + y * image.bytes_per_row(), row);
  }
  image.unlock(media::kLockReadOnly);
  d->chunk->offset = 0;
  d->chunk->stride = int32_t(row);
  d->chunk->size = uint32_t(row * height);
  d->chunk->flags = 0;
  return true;
}

void SourceNode::on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<SourceNode*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    g_service_log.log_error("source node error: %{public}s", error != nullptr ? error : "unknown");
  }
  if (state == PW_STREAM_STATE_PAUSED && !self->published_) {
    self->published_ = true;
    self->connection_.node_published();
  }
}

// A consumer's negotiated format is its pick of the stream's format list.
void SourceNode::on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<SourceNode*>(data);
  if (id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  if (!parse_video_format(param, &info)) {
    self->negotiated_ = {0, 0};
    return;
  }
  const VideoSize size{int32_t(info.size.width), int32_t(info.size.height)};
  self->negotiated_ = size;
  uint8_t bytes[kParamBytes];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  // Room for the largest format: when a renegotiation reaches a running link, the server may keep
  // the buffers it made for the last format, and a frame of a larger one must still fit.
  const spa_pod* buffers = build_buffers(&b, size, kLargestFormat, (1u << SPA_DATA_MemFd) | (1u << SPA_DATA_MemPtr));
  pw_stream_update_params(self->pw_, &buffers, 1);
  const auto& sizes = self->formats_.sizes;
  const auto it = std::find(sizes.begin(), sizes.end(), size);
  if (it != sizes.end()) self->connection_.pick_format(self->stream_.get(), it - sizes.begin(), info.framerate);
}

void SourceNode::consumer_linked(uint32_t link, Client* client) {
  consumers_[link] = core::Ref<Client>::retain(client);
  connection_.start_for(stream_.get(), client, [](Status) {});
}

// A consumer with several links stops the stream with its last one.
void SourceNode::consumer_unlinked(uint32_t link) {
  auto it = consumers_.find(link);
  if (it == consumers_.end()) return;
  core::Ref<Client> client = std::move(it->second);
  consumers_.erase(it);
  for (const auto& [other, c] : consumers_) {
    if (c->client_id() == client->client_id()) return;
  }
  connection_.stop_for(stream_.get(), client.get());
}

}  // namespace kavren::cmio::pw_backend
