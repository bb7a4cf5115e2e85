// The sink stream's node.
#include "sink_node.h"

#include "client_queue_bridge.h"
#include "kavren/core/clock.h"
#include "service_connection.h"

namespace kavren::cmio::pipewire {
namespace {

// Turns buffers arriving on a PipeWire input stream into samples for the extension's consume
// requests. A negotiated format sets the picture size and buffer parameters, on_add_buffer maps
// each buffer, and on_process passes it to take if a feeder is accepted. take wraps the mapped
// memory as an image and gives the sample to requests_; the image's release comes back over the
// loop to give_back. The mapping is shared with pictures still held, and its removed flag stops a
// late release from queueing a buffer that is no longer in use.
constexpr size_t kParamBytes = 1024;

}  // namespace

SinkNode::SinkNode(ServiceConnection& service, core::Ref<Stream> served, pw_properties* props)
    : Node(service, "sink", std::move(served), props), requests_(service.completions()) {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.add_buffer = on_add_buffer;
    e.remove_buffer = on_remove_buffer;
    e.process = on_process;
    return e;
  }();
  if (stream_ == nullptr) return;
  // Deferred callbacks hold weak copies of this token and reach the node only through it or after
  // checking it.
  life_ = std::make_shared<SinkNode*>(this);
  pw_stream_add_listener(stream_, &listener_, &events, this);
  uint8_t bytes[kParamBytes];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const spa_pod* format = build_sink_format(&b);
  // With no flags set, the stream does not connect itself to a target, does not map buffers
  // (on_add_buffer does), and runs on_process on the loop thread instead of the realtime data
  // thread.
  pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_NONE, &format, 1);
}

SinkNode::~SinkNode() {
  requests_.clear();  // pictures let go of here go back to their feeders while the node is whole
  // From here on a release finds no node and queues nothing; the picture's own reference keeps its
  // mapping alive.
  life_.reset();
}

void SinkNode::link_gone(uint32_t link) {
  if (buffer_links_.gone(link)) renegotiate();
}

void SinkNode::renegotiate() {
  if (stream_ == nullptr) return;
  // Marked before the suspend is sent, so a picture released while the server works on it cannot
  // queue an old buffer.
  forget_buffers();
  service_.renegotiate_links_into(node_id(), [life = std::weak_ptr<SinkNode*>(life_)] {
    if (auto node = life.lock()) (*node)->restart();
  });
}

void SinkNode::on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  static_cast<SinkNode*>(data)->state_changed(state, error);
}

void SinkNode::on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<SinkNode*>(data);
  if (id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  if (!parse_video_format(param, &info)) {
    self->size_ = {0, 0};
    return;
  }
  self->forget_buffers();
  self->size_ = {int32_t(info.size.width), int32_t(info.size.height)};
  uint8_t bytes[kParamBytes];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const uint32_t types = (1u << SPA_DATA_MemFd) | (1u << SPA_DATA_MemPtr);
  const spa_pod* params[] = {build_buffers(&b, self->size_, self->size_, types), build_crop_meta(&b)};
  pw_stream_update_params(self->stream_, params, 2);
}

void SinkNode::on_add_buffer(void* data, pw_buffer* buffer) {
  static_cast<SinkNode*>(data)->buffers_[buffer] = map_buffer(buffer);
}

void SinkNode::give_back(const std::shared_ptr<MappedBuffer>& buffer) {
  auto it = buffers_.find(buffer->buffer);
  // The address alone is not enough, because a new pw_buffer may reuse it; comparing the mapping
  // tells the old buffer from the new one.
  if (buffer->removed || it == buffers_.end() || it->second != buffer || !buffer->described()) return;
  pw_stream_queue_buffer(stream_, buffer->buffer);
}

void SinkNode::forget_buffers() {
  for (auto& [b, mapped] : buffers_) mapped->removed = true;
}

void SinkNode::on_remove_buffer(void* data, pw_buffer* buffer) {
  auto* self = static_cast<SinkNode*>(data);
  auto it = self->buffers_.find(buffer);
  if (it == self->buffers_.end()) return;
  // Erasing drops only the map's reference. A picture may still hold the mapping, and the flag is
  // how its release learns that the buffer went.
  it->second->removed = true;
  self->buffers_.erase(it);
}

void SinkNode::on_process(void* data) {
  auto* self = static_cast<SinkNode*>(data);
  while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
    auto mapped = self->buffers_.find(b);
    if (mapped == self->buffers_.end() || !mapped->second->described()) {
      // This buffer is neither taken nor queued again, and the flag keeps give_back from queueing
      // it later.
      if (mapped != self->buffers_.end()) mapped->second->removed = true;
      continue;  // its memory is gone with the link that brought it
    }
    if (Client* feeder = self->feeders_.accepted()) {
      self->take(b, feeder);
    } else {
      pw_stream_queue_buffer(self->stream_, b);  // no buffer is taken while a feeder is undecided or refused
    }
  }
}

// One line for a run of buffers refused for the same reason; the buffer goes back to the feeder.
void SinkNode::refuse_buffer(pw_buffer* b, const std::string& reason) {
  if (reason != last_refusal_) {
    service_log().log_error("sink buffer refused: %{public}s", reason.c_str());
    last_refusal_ = reason;
  }
  pw_stream_queue_buffer(stream_, b);
}

// The buffer's memory becomes the picture, with no copy; releasing the picture hands the buffer
// back to the feeder.
void SinkNode::take(pw_buffer* b, Client* feeder) {
  auto it = buffers_.find(b);
  if (it == buffers_.end()) return refuse_buffer(b, "it was never announced");
  const std::shared_ptr<MappedBuffer> mapped = it->second;
  if (mapped->data == nullptr) return refuse_buffer(b, mapped->unmapped);
  const LocatedPicture located = locate_picture(mapped->geometry(uint32_t(size_.width), uint32_t(size_.height)),
                                                {kPictureMaxPixels, uint32_t(media::kMaxPixelBufferSide)});
  if (!located.refusal.empty()) return refuse_buffer(b, located.refusal);
  const PictureSpan& picture = located.picture;
  // A usable buffer ends the run, so the next refusal is logged even if its reason is the same as
  // before.
  last_refusal_.clear();
  // The last reference to the picture may be dropped on another thread, so the node is looked up
  // only once the work runs on the loop. Capturing mapped keeps the memory in place for as long as
  // the picture exists.
  auto release = [mapped, life = std::weak_ptr<SinkNode*>(life_), service = &service_] {
    service->on_loop([mapped, life] {
      auto node = life.lock();
      if (node) (*node)->give_back(mapped);
    });
  };
  auto image = media::PixelBuffer::wrap(int32_t(picture.width), int32_t(picture.height), picture.stride,
                                        mapped->data + picture.offset, -1, std::move(release));
  auto description = media::FormatDescription::make_for_image(image.get());
  // The picture is stamped with the host time at which it is taken here, in nanoseconds:
  // 2,500,000,000 over 1,000,000,000 is 2.5 seconds.
  const media::SampleTiming timing{media::kTimeInvalid, media::make_time(int64_t(core::host_time_ns()), 1'000'000'000),
                                   media::kTimeInvalid};
  auto sample = media::SampleBuffer::make_ready(image.get(), description.get(), timing);
  if (!sample) return;  // the image's release has handed the buffer back
  requests_.received(std::move(sample), feeder->client_id());
}

void SinkNode::consume(Client* client, ConsumeCompletion completion) {
  const bool feeding = client != nullptr && feeders_.feeding(client->client_id());
  requests_.request(client, std::move(completion), feeding);
}

void SinkNode::feeder_linked(uint32_t link, uint32_t from, Client* client) {
  last_refusal_.clear();  // a new feeder's refused buffers get their own line
  // Refused at once, this feeder never reaches start_for, and feeder_unlinked makes no stop_for
  // call for a refused one.
  if (feeders_.linked(link, from, client) == Verdict::kRefused) {
    service_.connection().destroy(link);
    return;
  }
  service_.bridge().start_for(served_.get(), client, [this, link, life = std::weak_ptr<SinkNode*>(life_)](Status status) {
    // The answer may come after the node is destroyed, so the token is checked before the captured
    // node is used.
    if (!life.expired()) decided(link, status);
  });
}

void SinkNode::decided(uint32_t link, Status status) {
  if (feeders_.decided(link, status)) service_.connection().destroy(link);
}

void SinkNode::feeder_unlinked(uint32_t link) {
  std::optional<Feeder> gone = feeders_.unlinked(link);
  if (!gone) return;
  const uint64_t id = gone->client->client_id();
  // If one client feeds through links 5 and 7, losing 5 ends here and its requests stay; losing 7
  // goes on to drop them and stop the client.
  if (feeders_.linked_client(id)) return;  // it still feeds through another link
  // While another feeder remains, the buffers are left unmarked so that its pictures can still be
  // handed back.
  if (feeders_.empty()) forget_buffers();
  requests_.client_gone(id);
  if (gone->verdict != Verdict::kRefused) service_.bridge().stop_for(served_.get(), gone->client.get());
}

}  // namespace kavren::cmio::pipewire
