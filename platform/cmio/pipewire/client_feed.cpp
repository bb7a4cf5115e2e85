#include "client_feed.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <string>

#include "kavren/core/clock.h"
#include "kavren/pipewire/bgra_copy.h"
#include "node_keys.h"

namespace kavren::cmio::pipewire {
namespace {

// Buffers the link allocates: the sink keeps its latest frame (and one being taken) while the next
// ones are on their way.
constexpr BufferCount kBuffers{8, 2, 16};
// How long to wait between empty cycles while every buffer is with the sink.
constexpr uint64_t kPollIntervalNs = 5'000'000;
// How long a frame may wait to leave before its stream is taken for stuck.
constexpr uint64_t kStuckAfterNs = 3'000'000'000;

// One format for every picture: buffers of the largest one, each saying in its crop metadata the
// size of the picture it carries.
const spa_pod* format_param(spa_pod_builder* b) {
  const RateRange rates{SPA_FRACTION(30, 1), SPA_FRACTION(0, 1), SPA_FRACTION(1000, 1)};
  return build_fixed_format(b, kLargestFormat, rates);
}

}  // namespace

struct FeedCallbacks {
  static void state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
    static_cast<Feed*>(data)->on_state_changed(state);
  }
  static void param_changed(void* data, uint32_t id, const spa_pod* param) {
    static_cast<Feed*>(data)->on_param_changed(id, param);
  }
  static void add_buffer(void* data, pw_buffer* buffer) { static_cast<Feed*>(data)->on_add_buffer(buffer); }
  static void remove_buffer(void* data, pw_buffer* buffer) { static_cast<Feed*>(data)->on_remove_buffer(buffer); }
  static void trigger_done(void* data) { static_cast<Feed*>(data)->on_trigger_done(); }
  static void poll(void* data, uint64_t) { static_cast<Feed*>(data)->on_poll(); }
  static void stuck_check(void* data, uint64_t) { static_cast<Feed*>(data)->pump(); }

  static constexpr pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = state_changed;
    e.param_changed = param_changed;
    e.add_buffer = add_buffer;
    e.remove_buffer = remove_buffer;
    e.trigger_done = trigger_done;
    return e;
  }();
};

Feed::Feed(ClientService& service, const StreamNode& target)
    : service_(service), stream_id_(target.id), target_serial_(target.serial),
      loans_([service = &service] { service->wake(); }) {
  poll_timer_ = pw_loop_add_timer(service_.loop(), FeedCallbacks::poll, this);
  stuck_timer_ = pw_loop_add_timer(service_.loop(), FeedCallbacks::stuck_check, this);
}

Feed::~Feed() {
  disconnect();
  for (spa_source* timer : {poll_timer_, stuck_timer_}) {
    if (timer != nullptr) pw_loop_destroy_source(service_.loop(), timer);
  }
}

core::Ref<media::SimpleQueue> Feed::make_queue(StreamQueueAlteredProc altered, void* ref_con) {
  pending_ = nullptr;
  queue_ = media::SimpleQueue::make(kSinkQueueCapacity);
  ClientService* service = &service_;
  queue_->set_enqueue_handler([service] { service->wake(); });
  altered_ = altered;
  ref_con_ = ref_con;
  return queue_;
}

Status Feed::start() {
  if (service_.core() == nullptr) return kStatusFailed;
  started_ = true;
  pump();
  return kStatusOk;
}

void Feed::stop() {
  started_ = false;
  disconnect();
}

void Feed::connect() {
  waiting_since_ns_ = core::host_time_ns();  // the new stream gets its own time to be linked
  arm_stuck_check();
  const std::string target = std::to_string(target_serial_);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Playback",
                                           PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_PRIORITY_DRIVER,
                                           kVideoDriverPriority, nullptr);
  stream_ = pw_stream_new(service_.core(), "kavren camera feed", props);
  if (stream_ == nullptr) return;
  pw_stream_add_listener(stream_, &listener_, &FeedCallbacks::kEvents, this);
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[] = {format_param(&b)};
  // Buffers are mapped here, each once, by a mapping of our own (on_add_buffer).
  const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DRIVER);
  if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) disconnect();
}

void Feed::remake() {
  disconnect();
  connect();
}

void Feed::disconnect() {
  link_lost_ = false;
  if (stream_ == nullptr) return;
  pw_stream* stream = stream_;
  stream_ = nullptr;
  // Frames still in buffers go with them (remove_buffer), unreported: the caller of a stop hears of
  // nothing, and its callback never runs on its own thread.
  pw_stream_destroy(stream);
  free_.clear();
  loans_.clear();
  streaming_ = in_cycle_ = may_poll_ = short_ = false;
  negotiated_ = VideoSize{};
}

void Feed::pump() {
  if (!started_) return;
  if (link_lost_) remake();
  if (stream_ != nullptr) reclaim();
  if (short_ && stuck()) return remake();
  if (!take_pending()) {
    if (short_ && streaming_ && !in_cycle_) ask_for_buffers();
    return;
  }
  // After the frame is in hand: a buffer it might share an address with has gone back by now.
  take_returns();
  if (stream_ == nullptr) return connect();  // the first frame brings the stream
  if (stuck()) return remake();
  if (!streaming_ || in_cycle_) return;
  if (pw_buffer* lent = loans_.sending(pending_->image_buffer())) {
    queue_pending(lent);
    return trigger();
  }
  if (free_.empty()) return ask_for_buffers();
  pw_buffer* buffer = free_.back();
  free_.pop_back();
  if (copy_into(buffer)) {
    queue_pending(buffer);
    trigger();
  } else {
    pending_ = nullptr;  // the frame is lost
    free_.push_back(buffer);
    service_.wake();  // on to the next frame
  }
}

// The sink hands a buffer back only during a cycle: a cycle without a frame brings back what it has
// let go of. At once after a buffer came back, otherwise a little later, again and again until one
// comes back.
void Feed::ask_for_buffers() {
  if (may_poll_) {
    may_poll_ = false;
    trigger();
  } else {
    schedule_poll();
  }
}

void Feed::reclaim() {
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
    release_buffer(buffer, true);
    free_.push_back(buffer);
    may_poll_ = true;
    short_ = false;
    alive();
  }
}

media::PixelBufferLender::Loan Feed::lend(int32_t width, int32_t height, core::Ref<media::PixelBuffer>* out) {
  using media::PixelBufferLender;
  if (!started_ || stream_ == nullptr || !streaming_) return PixelBufferLender::Loan::kNothingToLend;
  take_returns();
  if (free_.empty()) {
    if (!short_) {  // frames wait for a buffer from now on, as a frame in hand would
      short_ = true;
      waiting_since_ns_ = core::host_time_ns();
      arm_stuck_check();
    }
    service_.wake();  // the loop asks the sink for buffers back
    return PixelBufferLender::Loan::kNoneFree;
  }
  if (!fits(free_.back(), width, height)) return PixelBufferLender::Loan::kNothingToLend;
  auto image = loans_.lend(free_.back(), width, height);
  if (!image) return PixelBufferLender::Loan::kNothingToLend;
  free_.pop_back();
  *out = std::move(image);
  return PixelBufferLender::Loan::kLent;
}

void Feed::take_returns() {
  for (pw_buffer* buffer : loans_.take_returns()) free_.push_back(buffer);
}

// Whether a frame of that size can go in the buffer: it is mapped and large enough, and it says
// the frame's size in its crop metadata, or the frame has the size of the format.
bool Feed::fits(pw_buffer* buffer, int32_t width, int32_t height) const {
  const MappedBuffer* mapped = loans_.mapped(buffer);
  if (mapped == nullptr || width < 1 || height < 1) return false;
  if (mapped->data_size / 4 / size_t(width) < size_t(height)) return false;
  return mapped->crop != nullptr || VideoSize{width, height} == negotiated_;
}

// The stream shows signs of life (it runs, or a buffer came back): the frame in hand waits anew.
void Feed::alive() {
  waiting_since_ns_ = core::host_time_ns();
  if (pending_ || short_) arm_stuck_check();
}

// Lets go of the frame a buffer carried; the caller hears of a consumed one first.
void Feed::release_buffer(pw_buffer* buffer, bool consumed) {
  auto* sample = static_cast<media::SampleBuffer*>(buffer->user_data);
  if (sample == nullptr) return;
  buffer->user_data = nullptr;
  const auto frame = core::Ref<media::SampleBuffer>::adopt(sample);
  if (consumed && altered_ != nullptr) altered_(stream_id_, frame.get(), ref_con_);
}

// The next frame to send; anything in the queue that is not a frame with a picture is dropped.
bool Feed::take_pending() {
  while (!pending_ && queue_) {
    core::Ref<core::Object> item = queue_->dequeue();
    if (!item) return false;
    if (auto* sample = core::cast<media::SampleBuffer>(item.get()); sample != nullptr && sample->image_buffer()) {
      pending_ = core::Ref<media::SampleBuffer>::retain(sample);
      waiting_since_ns_ = core::host_time_ns();
      arm_stuck_check();
    }
  }
  return static_cast<bool>(pending_);
}

bool Feed::stuck() const {
  return (pending_ || short_) && core::host_time_ns() - waiting_since_ns_ >= kStuckAfterNs;
}

// A pass when the frame in hand would be stuck, should it still be there then.
void Feed::arm_stuck_check() {
  if (stuck_timer_ == nullptr) return;
  const uint64_t due = waiting_since_ns_ + kStuckAfterNs, now = core::host_time_ns();
  kavren::pipewire::arm_timer(service_.loop(), stuck_timer_, due > now ? due - now : 1);
}

// A frame in memory of its own is copied into a free buffer; false when the buffer cannot carry
// it: larger than the link's buffers, or of another size than the format while the link has no
// crop metadata to say so.
bool Feed::copy_into(pw_buffer* buffer) {
  const media::PixelBuffer* image = pending_->image_buffer();
  if (!fits(buffer, image->width(), image->height())) return false;
  image->lock(media::kLockReadOnly);
  kavren::pipewire::copy_bgra(image->base_address(), image->bytes_per_row(), loans_.mapped(buffer)->data,
                              size_t(image->width()) * 4,
                              uint32_t(image->width()), uint32_t(image->height()));
  image->unlock(media::kLockReadOnly);
  return true;
}

// The frame in hand goes in the buffer, its rows packed, with its size in the crop metadata.
void Feed::queue_pending(pw_buffer* buffer) {
  const media::PixelBuffer* image = pending_->image_buffer();
  LinkBufferLoans::describe(buffer, uint32_t(image->width()), uint32_t(image->height()));
  buffer->user_data = pending_.detach();  // kept until the sink gives the buffer back
  pw_stream_queue_buffer(stream_, buffer);
}

void Feed::trigger() {
  in_cycle_ = true;
  if (pw_stream_trigger_process(stream_) < 0) in_cycle_ = false;
}

void Feed::on_state_changed(pw_stream_state state) {
  if (stream_ == nullptr) return;
  const bool was_streaming = streaming_;
  streaming_ = state == PW_STREAM_STATE_STREAMING;
  in_cycle_ = false;
  link_lost_ = was_streaming && !streaming_;
  if (streaming_) alive();
  if (streaming_ || link_lost_) service_.wake();
}

void Feed::on_param_changed(uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format || stream_ == nullptr) return;
  spa_video_info_raw info{};
  if (param == nullptr || spa_format_video_raw_parse(param, &info) < 0) {
    negotiated_ = VideoSize{};
    return;
  }
  negotiated_ = VideoSize{int32_t(info.size.width), int32_t(info.size.height)};
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[] = {build_buffers(&b, negotiated_, negotiated_, 1u << SPA_DATA_MemFd, kBuffers),
                             build_crop_meta(&b)};
  pw_stream_update_params(stream_, params, 2);
}

// Each buffer mapped once, writable, for as long as the stream or a loan of it needs it.
void Feed::on_add_buffer(pw_buffer* buffer) { loans_.added(buffer); }

void Feed::on_remove_buffer(pw_buffer* buffer) {
  std::erase(free_, buffer);
  loans_.removed(buffer);
  release_buffer(buffer, false);
}

void Feed::schedule_poll() {
  if (poll_armed_ || poll_timer_ == nullptr) return;
  kavren::pipewire::arm_timer(service_.loop(), poll_timer_, kPollIntervalNs);
  poll_armed_ = true;
}

void Feed::on_poll() {
  poll_armed_ = false;
  if (stream_ == nullptr) return;
  may_poll_ = true;
  pump();
}

void Feed::on_trigger_done() {
  if (stream_ == nullptr) return;
  in_cycle_ = false;
  service_.wake();
}

}  // namespace kavren::cmio::pipewire
