// The sink stream's node.
#include "sink_node.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <algorithm>

#include "kavren/core/clock.h"
#include "memfd_check.h"
#include "service_connection.h"

namespace kavren::cmio::pw_backend {

namespace {
constexpr size_t kParamBytes = 1024;
// Buffers received and not yet asked for; more means the extension lags, and the oldest goes back.
constexpr size_t kMaxReceived = 2;
// Whether the page holding p is mapped. When a feeder's link is replaced, the server may drop the
// memory of buffers the stream still lists; their description is then unmapped and the buffer must
// not be touched or handed back. Only the loop thread unmaps it, and all checks run there. (The
// seal check of a feeder's memfd does not make this needless: that memory is the pixels, mapped
// here on our own; this one is the stream's mapping of the server's descriptions, which the server
// itself lets go.)
bool still_mapped(const void* p) {
  if (p == nullptr) return false;
  const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  return mincore(reinterpret_cast<void*>(uintptr_t(p) / page * page), size_t(page), &resident) == 0;
}

}  // namespace

// Our own mapping of a buffer's memory: it outlives the stream's buffers, so a picture the
// extension still holds stays readable after the feeder renegotiated or went away.
struct SinkNode::Slot {
  pw_buffer* buffer = nullptr;
  uint8_t* map = nullptr;
  size_t map_length = 0;
  uint8_t* data = nullptr;  // the first byte of the buffer's data
  size_t data_size = 0;
  std::string unmapped;  // why its memory was not mapped, when it was not
  const spa_chunk* chunk = nullptr;  // in the stream's own mapping of the buffer's description
  const spa_meta_region* crop = nullptr;  // there too, when the feeder's buffers carry it
  bool removed = false;  // no longer a buffer of the stream
  ~Slot() {
    if (map != nullptr) munmap(map, map_length);
  }
};

SinkNode::SinkNode(ServiceConnection& connection, pw_core* core, core::Ref<Stream> stream, pw_properties* props)
    : connection_(connection), stream_(std::move(stream)) {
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
  pw_ = pw_stream_new(core, stream_->localized_name().c_str(), props);
  if (pw_ == nullptr) return;
  life_ = std::make_shared<SinkNode*>(this);
  pw_stream_add_listener(pw_, &listener_, &events, this);
  uint8_t bytes[kParamBytes];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const spa_pod* format = build_sink_format(&b);
  pw_stream_connect(pw_, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_NONE, &format, 1);
}

SinkNode::~SinkNode() {
  for (auto& held : std::exchange(held_, {})) answer(std::move(held), nullptr);
  received_.clear();
  life_.reset();
  if (pw_ != nullptr) pw_stream_destroy(pw_);
}

void SinkNode::restart() {
  if (pw_ == nullptr) return;
  pw_stream_set_active(pw_, false);
  pw_stream_set_active(pw_, true);
}

void SinkNode::link_made(uint32_t link) {
  links_.push_back(link);
}

void SinkNode::link_gone(uint32_t link) {
  auto it = std::find(links_.begin(), links_.end(), link);
  if (it == links_.end()) return;
  // The oldest link brought the buffers the stream has; a later one only shares them. (When the
  // last link goes, the server takes the buffers away properly.)
  const bool brought_buffers = it == links_.begin();
  links_.erase(it);
  if (brought_buffers && !links_.empty()) renew();
}

void SinkNode::renew() {
  if (pw_ == nullptr) return;
  forget_buffers();
  connection_.renegotiate_links_into(node_id(), [life = std::weak_ptr<SinkNode*>(life_)] {
    if (auto node = life.lock()) (*node)->renewed();
  });
}

// The server has suspended the node: its buffers are gone and its links negotiate again once it
// runs.
void SinkNode::renewed() {
  restart();
}

uint32_t SinkNode::node_id() const { return pw_ != nullptr ? pw_stream_get_node_id(pw_) : SPA_ID_INVALID; }

void SinkNode::on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<SinkNode*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    g_service_log.log_error("sink node error: %{public}s", error != nullptr ? error : "unknown");
  }
  if (state == PW_STREAM_STATE_PAUSED && !self->published_) {
    self->published_ = true;
    self->connection_.node_published();
  }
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
  pw_stream_update_params(self->pw_, params, 2);
}

// The feeder's pixels are in memory the server shares with both of us: as a memfd we are handed,
// or inside a shared block the stream mapped for us. Either way we take a mapping of our own of
// the same pages (for a block, mremap with old size 0 makes a second mapping of shared pages), so
// a picture the extension holds stays readable after the stream has dropped its buffers.
// A memfd may be the feeder's own, which it can truncate under the mapping: it is mapped only
// when sealed against shrinking and large enough. A block is always the server's own allocation
// of buffer descriptions and data, sealed at its size, and the server checks that the data lies
// inside it.
void SinkNode::on_add_buffer(void* data, pw_buffer* buffer) {
  auto* self = static_cast<SinkNode*>(data);
  auto slot = std::make_shared<Slot>();
  slot->buffer = buffer;
  self->slots_[buffer] = slot;
  slot->crop = static_cast<const spa_meta_region*>(
      spa_buffer_find_meta_data(buffer->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
  if (buffer->buffer->n_datas < 1) {
    slot->unmapped = "it carries no data";
    return;
  }
  const spa_data& d = buffer->buffer->datas[0];
  slot->chunk = d.chunk;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* map = MAP_FAILED;
  size_t lead = 0;
  if (d.type == SPA_DATA_MemFd && d.fd >= 0) {
    slot->unmapped = check_feeder_memfd(int(d.fd), d.mapoffset, d.maxsize);
    if (!slot->unmapped.empty()) return;
    const size_t start = d.mapoffset / page * page;
    lead = d.mapoffset - start;
    map = mmap(nullptr, lead + d.maxsize, PROT_READ, MAP_SHARED, int(d.fd), off_t(start));
  } else if (d.type == SPA_DATA_MemPtr && d.data != nullptr) {
    const auto address = reinterpret_cast<uintptr_t>(d.data);
    lead = address % page;
    map = mremap(reinterpret_cast<void*>(address - lead), 0, lead + d.maxsize, MREMAP_MAYMOVE);
  } else {
    slot->unmapped = "its memory is not shared memory that can be mapped";
    return;
  }
  if (map == MAP_FAILED) {
    slot->unmapped = std::string("its memory cannot be mapped: ") + std::strerror(errno);
    return;
  }
  slot->map = static_cast<uint8_t*>(map);
  slot->map_length = lead + d.maxsize;
  slot->data = slot->map + lead;
  slot->data_size = d.maxsize;
}

// On the loop thread: a buffer the extension let go of goes back to the feeder, if it is still a
// buffer of the stream.
void SinkNode::give_back(const std::shared_ptr<Slot>& slot) {
  auto it = slots_.find(slot->buffer);
  if (slot->removed || it == slots_.end() || it->second != slot || !still_mapped(slot->chunk)) return;
  pw_stream_queue_buffer(pw_, slot->buffer);
}

// Every buffer of the stream is about to go (a new format, or the feeder left): none is handed
// back any more.
void SinkNode::forget_buffers() {
  for (auto& [buffer, slot] : slots_) slot->removed = true;
}

void SinkNode::on_remove_buffer(void* data, pw_buffer* buffer) {
  auto* self = static_cast<SinkNode*>(data);
  auto it = self->slots_.find(buffer);
  if (it == self->slots_.end()) return;
  it->second->removed = true;
  self->slots_.erase(it);
}

void SinkNode::on_process(void* data) {
  auto* self = static_cast<SinkNode*>(data);
  while (pw_buffer* b = pw_stream_dequeue_buffer(self->pw_)) {
    auto slot = self->slots_.find(b);
    if (slot == self->slots_.end() || !still_mapped(slot->second->chunk)) {
      if (slot != self->slots_.end()) slot->second->removed = true;
      continue;  // its memory is gone with the link that brought it
    }
    if (Client* feeder = self->accepted_feeder()) {
      self->take(b, feeder);
    } else {
      pw_stream_queue_buffer(self->pw_, b);  // no buffer is taken while a feeder is undecided or refused
    }
  }
}

Client* SinkNode::accepted_feeder() const {
  Client* accepted = nullptr;
  for (const auto& [link, feeder] : feeders_) {
    if (feeder.verdict != Verdict::kAccepted) return nullptr;
    accepted = feeder.client.get();  // the most recent link's
  }
  return accepted;
}

// The chunk and the crop lie in memory the feeder writes: each number is read once, here.
LocatedPicture SinkNode::locate(const Slot& slot) const {
  BufferGeometry geometry;
  geometry.mapped_size = slot.data_size;
  const volatile spa_chunk* chunk = slot.chunk;
  geometry.chunk_offset = chunk->offset;
  geometry.chunk_size = chunk->size;
  geometry.chunk_stride = chunk->stride;
  geometry.format_width = uint32_t(size_.width);
  geometry.format_height = uint32_t(size_.height);
  if (const volatile spa_meta_region* crop = slot.crop) {
    geometry.has_crop = true;
    geometry.crop_x = crop->region.position.x;
    geometry.crop_y = crop->region.position.y;
    geometry.crop_width = crop->region.size.width;
    geometry.crop_height = crop->region.size.height;
  }
  return locate_picture(geometry, {kPictureMaxPixels, uint32_t(media::kMaxPixelBufferSide)});
}

// One line for a run of buffers refused for the same reason; the buffer goes back to the feeder.
void SinkNode::refuse_buffer(pw_buffer* b, const std::string& reason) {
  if (reason != last_refusal_) {
    g_service_log.log_error("sink buffer refused: %{public}s", reason.c_str());
    last_refusal_ = reason;
  }
  pw_stream_queue_buffer(pw_, b);
}

// The buffer's memory becomes the picture, with no copy; releasing the picture hands the buffer
// back to the feeder.
void SinkNode::take(pw_buffer* b, Client* feeder) {
  auto it = slots_.find(b);
  if (it == slots_.end()) return refuse_buffer(b, "it was never announced");
  const std::shared_ptr<Slot> slot = it->second;
  if (slot->data == nullptr) return refuse_buffer(b, slot->unmapped);
  const LocatedPicture located = locate(*slot);
  if (!located.refusal.empty()) return refuse_buffer(b, located.refusal);
  const PictureSpan& picture = located.picture;
  last_refusal_.clear();
  auto release = [slot, life = std::weak_ptr<SinkNode*>(life_), connection = &connection_] {
    connection->on_loop([slot, life] {
      auto node = life.lock();
      if (node) (*node)->give_back(slot);
    });
  };
  auto image = media::PixelBuffer::wrap(int32_t(picture.width), int32_t(picture.height), picture.stride,
                                        slot->data + picture.offset, -1, std::move(release));
  auto description = media::FormatDescription::make_for_image(image.get());
  const media::SampleTiming timing{media::kTimeInvalid, media::make_time(int64_t(core::host_time_ns()), 1'000'000'000),
                                   media::kTimeInvalid};
  auto sample = media::SampleBuffer::make_ready(image.get(), description.get(), timing);
  if (!sample) return;  // the image's release has handed the buffer back
  const uint64_t client_id = feeder->client_id();
  for (auto h = held_.begin(); h != held_.end(); ++h) {
    if (h->client->client_id() == client_id) {
      Held held = std::move(*h);
      held_.erase(h);
      return answer(std::move(held), std::move(sample));
    }
  }
  received_.push_back({std::move(sample), client_id});
  if (received_.size() > kMaxReceived) received_.pop_front();
}

void SinkNode::consume(Client* client, ConsumeCompletion completion) {
  Held request{core::Ref<Client>::retain(client), std::move(completion)};
  if (client == nullptr) return answer(std::move(request), nullptr);
  for (auto r = received_.begin(); r != received_.end(); ++r) {
    if (r->client_id == client->client_id()) {
      core::Ref<media::SampleBuffer> sample = std::move(r->sample);
      received_.erase(r);
      return answer(std::move(request), std::move(sample));
    }
  }
  const bool feeding = std::any_of(feeders_.begin(), feeders_.end(), [&](const auto& f) {
    return f.second.verdict == Verdict::kAccepted && f.second.client->client_id() == client->client_id();
  });
  if (!feeding) return answer(std::move(request), nullptr);
  held_.push_back(std::move(request));  // answered when the client's next buffer arrives
}

// Completions run on the service's completion queue, never on the loop thread.
void SinkNode::answer(Held held, core::Ref<media::SampleBuffer> sample) {
  uint64_t sequence = 0;
  bool has_more = false;
  if (sample && held.client) {
    const uint64_t id = held.client->client_id();
    sequence = sequence_[id]++;
    has_more = std::any_of(received_.begin(), received_.end(), [&](const Received& r) { return r.client_id == id; });
  }
  connection_.completions()->async(
      [completion = std::move(held.completion), sample = std::move(sample), sequence, has_more] {
        completion(sample.get(), sequence, kDiscontinuityNone, has_more, nullptr);
      });
}

void SinkNode::feeder_linked(uint32_t link, uint32_t from, Client* client) {
  feeders_[link] = {core::Ref<Client>::retain(client), from, Verdict::kPending};
  last_refusal_.clear();  // a new feeder's refused buffers get their own line
  if (refused_.count(from) != 0) return decided(link, kStatusNotPermitted);
  connection_.start_for(stream_.get(), client, [this, link, life = std::weak_ptr<SinkNode*>(life_)](Status status) {
    if (!life.expired()) decided(link, status);
  });
}

void SinkNode::decided(uint32_t link, Status status) {
  auto it = feeders_.find(link);
  if (it == feeders_.end()) return;
  if (status == kStatusOk) {
    it->second.verdict = Verdict::kAccepted;
    return;
  }
  it->second.verdict = Verdict::kRefused;
  refused_.insert(it->second.from);
  connection_.destroy_link(link);
}

void SinkNode::feeder_unlinked(uint32_t link) {
  auto it = feeders_.find(link);
  if (it == feeders_.end()) return;
  Feeder gone = std::move(it->second);
  feeders_.erase(it);
  const uint64_t id = gone.client->client_id();
  for (const auto& [other, f] : feeders_) {
    if (f.client->client_id() == id) return;  // it still feeds through another link
  }
  std::erase_if(received_, [&](const Received& r) { return r.client_id == id; });
  if (feeders_.empty()) forget_buffers();
  for (auto h = held_.begin(); h != held_.end();) {
    if (h->client->client_id() == id) {
      Held held = std::move(*h);
      h = held_.erase(h);
      answer(std::move(held), nullptr);
    } else {
      ++h;
    }
  }
  if (gone.verdict != Verdict::kRefused) connection_.stop_for(stream_.get(), gone.client.get());
}

void SinkNode::node_gone(uint32_t node) { refused_.erase(node); }

}  // namespace kavren::cmio::pw_backend
