// The source stream's node.
#include "source_node.h"

#include <algorithm>
#include <utility>

#include "client_queue_bridge.h"
#include "kavren/pipewire/bgra_copy.h"
#include "service_connection.h"

namespace kavren::cmio::pipewire {
namespace {

constexpr size_t kParamBytes = 4096;

bool portrait(VideoSize s) { return s.height > s.width; }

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

SourceNode::SourceNode(ServiceConnection& service, core::Ref<Stream> served, pw_properties* props,
                       const OfferedFormats& formats)
    : Node(service, "source", std::move(served), props), formats_(formats) {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.add_buffer = on_add_buffer;
    e.remove_buffer = on_remove_buffer;
    return e;
  }();
  if (stream_ == nullptr) return;
  pw_stream_add_listener(stream_, &listener_, &events, this);
  offered_ = offer_order(formats_);
  if (!offered_.empty()) heads_->offered(offered_.front());
  uint8_t bytes[kParamBytes];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  std::vector<const spa_pod*> params = build_offer(&b, offered_, formats_.rates);
  // Buffers are mapped here, each once, by a mapping of our own (on_add_buffer).
  pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, PW_STREAM_FLAG_DRIVER,
                    params.data(), uint32_t(params.size()));
}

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
  if (order.empty()) return;
  const uint64_t number = heads_->offered(order.front());
  service_.connection().sync([heads = std::weak_ptr<OfferHeads>(heads_), number] {
    if (auto live = heads.lock()) live->taken(number);
  });
}

// The node pauses while its offer changes. The server negotiates every link anew for a new offer,
// one after the other; but a link still activated when its turn comes is marked paused when a
// node at either end goes idle before then, and its own negotiation then finds it paused and does
// nothing: its consumer stays in the old format and reads every frame at the wrong size. Paused
// first, the node has every link deactivated before the offer arrives, so each one negotiates; the
// node runs again as soon as they have.
void SourceNode::update_params(const std::vector<VideoSize>& order, const RateRange& rates) {
  if (stream_ == nullptr) return;
  uint8_t bytes[kParamBytes];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  std::vector<const spa_pod*> params = build_offer(&b, order, rates);
  pw_stream_set_active(stream_, false);
  pw_stream_update_params(stream_, params.data(), uint32_t(params.size()));
  pw_stream_set_active(stream_, true);
}

// A frame made in a buffer of this node leaves as it is; any other is copied into the next free
// buffer (the one copy of a frame on its way out). The graph cycle is started at once, so the
// frame leaves now and not at some later cycle.
void SourceNode::send(media::SampleBuffer* sample) {
  media::PixelBuffer* image = sample->image_buffer();
  if (stream_ == nullptr || image == nullptr) return;
  if (image->width() != negotiated_.width || image->height() != negotiated_.height) return;
  const auto width = uint32_t(image->width()), height = uint32_t(image->height());
  for (pw_buffer* back : loans_.take_returns()) free_.push_back(back);
  if (pw_buffer* lent = loans_.sending(image)) return queue(lent, width, height);
  pw_buffer* b = next_free();
  if (b == nullptr) return;  // every buffer is with a consumer: this frame is dropped
  const MappedBuffer* mapped = loans_.mapped(b);
  if (mapped == nullptr || mapped->data_size / 4 / width < height) {
    free_.push_back(b);  // too small for this frame (buffers of another size are on their way): kept for the next
    return;
  }
  image->lock(media::kLockReadOnly);
  kavren::pipewire::copy_bgra(image->base_address(), image->bytes_per_row(), mapped->data, size_t(width) * 4, width,
                              height);
  image->unlock(media::kLockReadOnly);
  queue(b, width, height);
}

void SourceNode::queue(pw_buffer* buffer, uint32_t width, uint32_t height) {
  LinkBufferLoans::describe(buffer, width, height);
  pw_stream_queue_buffer(stream_, buffer);
  pw_stream_trigger_process(stream_);
}

pw_buffer* SourceNode::next_free() {
  for (pw_buffer* back : loans_.take_returns()) free_.push_back(back);
  if (free_.empty()) return stream_ != nullptr ? pw_stream_dequeue_buffer(stream_) : nullptr;
  pw_buffer* b = free_.back();
  free_.pop_back();
  return b;
}

media::PixelBufferLender::Loan SourceNode::lend(int32_t width, int32_t height, core::Ref<media::PixelBuffer>* out) {
  using Loan = media::PixelBufferLender::Loan;
  if (stream_ == nullptr || VideoSize{width, height} != negotiated_) return Loan::kNothingToLend;
  pw_buffer* b = next_free();
  if (b == nullptr) return Loan::kNoneFree;
  auto image = loans_.lend(b, width, height);
  if (!image) {
    free_.push_back(b);
    return Loan::kNothingToLend;
  }
  *out = std::move(image);
  return Loan::kLent;
}

void SourceNode::on_add_buffer(void* data, pw_buffer* buffer) { static_cast<SourceNode*>(data)->loans_.added(buffer); }

void SourceNode::on_remove_buffer(void* data, pw_buffer* buffer) {
  auto* self = static_cast<SourceNode*>(data);
  std::erase(self->free_, buffer);
  self->loans_.removed(buffer);
}

void SourceNode::on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  static_cast<SourceNode*>(data)->state_changed(state, error);
}

// A consumer's negotiated format is its pick of the stream's format list, unless it is the first
// format of an offer not yet answered: then it took our choice, and only its rate is its own.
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
  pw_stream_update_params(self->stream_, &buffers, 1);
  const bool picked = self->heads_->picked(size);
  const auto& sizes = self->formats_.sizes;
  const auto it = std::find(sizes.begin(), sizes.end(), size);
  if (it == sizes.end()) return;
  self->service_.bridge().negotiated(self->served_.get(), picked ? it - sizes.begin() : -1, info.framerate);
}

void SourceNode::consumer_linked(uint32_t link, Client* client) {
  consumers_[link] = core::Ref<Client>::retain(client);
  service_.bridge().start_for(served_.get(), client, [](Status) {});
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
  service_.bridge().stop_for(served_.get(), client.get());
}

}  // namespace kavren::cmio::pipewire
