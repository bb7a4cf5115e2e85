/*
 * Publishes a sink and a source node that share one device's keys, and stores what the sink
 * receives. The constructor starts a PipeWire thread loop and creates both streams under its lock;
 * from then on the sink's callbacks run on the loop. A negotiated format is answered with buffer
 * and crop parameters, and each filled buffer is copied into the shared state before it goes back
 * to the stream. Test threads read that state through the accessors under a mutex. The source
 * carries no pictures and is there so that the device has both of its streams.
 */
#include "published_camera.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>

#include "eventually.h"
#include "format_pods.h"
#include "node_keys.h"

namespace kavren::test {

namespace camera = cmio::pipewire;

// Lives on the heap, so the address given to the callbacks and the listener hook stays fixed while
// the streams exist. The mutex covers last and count, which the loop thread writes and test
// threads read; after set-up, format is used only by the sink's callbacks.
struct PublishedCamera::State {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* source = nullptr;
  pw_stream* sink = nullptr;
  spa_hook sink_listener{};
  spa_video_info_raw format{};
  mutable std::mutex mutex;
  ReceivedFrame last;
  size_t count = 0;
};

namespace {

using State = PublishedCamera::State;

pw_properties* node_props(const PublishedCamera::Identity& id, const char* media_class, const char* name,
                          const char* direction, const char* index) {
  // The null at the end closes the variadic list of key and value pairs. The device name serves as
  // the model too. The caller passes the result to pw_stream_new, which takes ownership.
  pw_properties* p = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CLASS, media_class,
                                       PW_KEY_NODE_DESCRIPTION, name, camera::kKeyDeviceUid, id.device_uid.c_str(),
                                       camera::kKeyDeviceName, id.device_name.c_str(), camera::kKeyDeviceModel,
                                       id.device_name.c_str(), camera::kKeyStreamDirection, direction,
                                       camera::kKeyStreamIndex, index, nullptr);
  // The direction in the name keeps the device's two nodes distinct although they share a UID.
  pw_properties_setf(p, PW_KEY_NODE_NAME, "test.%s.%s", id.device_uid.c_str(), direction);
  return p;
}

// Takes pictures of every size on one link, as the camera's sink does: buffers of the format's
// size whose crop metadata gives each picture's.
void on_sink_param(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<State*>(data);
  // A null param means the format was cleared, which needs no answer.
  if (id != SPA_PARAM_Format || param == nullptr || spa_format_video_raw_parse(param, &s->format) < 0) return;
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const camera::VideoSize size{int32_t(s->format.size.width), int32_t(s->format.size.height)};
  // The pods lie in storage on this stack frame, so they must be handed over before the function
  // returns. Only memfd memory is offered.
  const spa_pod* params[] = {camera::build_buffers(&b, size, size, 1u << SPA_DATA_MemFd),
                             camera::build_crop_meta(&b)};
  pw_stream_update_params(s->sink, params, 2);
}

void on_sink_process(void* data) {
  auto* s = static_cast<State*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->sink);
  if (b == nullptr) return;
  const spa_data& d = b->buffer->datas[0];
  // An unmapped or empty buffer carries no picture, so it is not counted, but it still goes back
  // to the stream below.
  if (d.data != nullptr && d.chunk->size > 0) {
    ReceivedFrame f;
    f.width = int32_t(s->format.size.width);
    f.height = int32_t(s->format.size.height);
    // A valid region, one with a nonzero width and height, overrides the format's size: a 641x3
    // crop in a 3840x2160 buffer is stored as 641x3.
    if (auto* crop = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        crop != nullptr && spa_meta_region_is_valid(crop)) {
      f.width = int32_t(crop->region.size.width);
      f.height = int32_t(crop->region.size.height);
    }
    f.stride = uint32_t(d.chunk->stride);
    const auto* p = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
    // The whole chunk is copied, padding included, because the memory may be refilled once the
    // buffer is queued again. This is done before locking, so readers wait only for a move.
    f.bytes.assign(p, p + d.chunk->size);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->last = std::move(f);
    ++s->count;
  }
  pw_stream_queue_buffer(s->sink, b);
}

// Callbacks not set here stay null and are skipped. The table is static because the listener keeps
// a pointer to it.
constexpr pw_stream_events kSinkEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.param_changed = on_sink_param;
  e.process = on_sink_process;
  return e;
}();

}  // namespace

PublishedCamera::PublishedCamera(const Identity& identity) : state_(std::make_unique<State>()) {
  pw_init(nullptr, nullptr);
  State& s = *state_;
  s.loop = pw_thread_loop_new("published-camera", nullptr);
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  pw_thread_loop_start(s.loop);
  // With the loop running, its objects may be touched from this thread only under the lock.
  pw_thread_loop_lock(s.loop);
  s.core = pw_context_connect(s.context, nullptr, 0);
  // Without a server the streams stay null and ok() returns false.
  if (s.core != nullptr) {
    uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[] = {camera::build_sink_format(&b)};
    s.sink = pw_stream_new(s.core, "test sink",
                           node_props(identity, "Video/Sink", identity.sink_name.c_str(), camera::kDirectionSink, "1"));
    // Added before connecting so that the first format change is not missed.
    pw_stream_add_listener(s.sink, &s.sink_listener, &kSinkEvents, &s);
    // Mapping the buffers is what gives on_sink_process a data pointer to read.
    pw_stream_connect(s.sink, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
    s.source = pw_stream_new(s.core, "test source",
                             node_props(identity, "Video/Source", identity.source_name.c_str(), camera::kDirectionSource,
                                        "0"));
    pw_stream_connect(s.source, PW_DIRECTION_OUTPUT, PW_ID_ANY, PW_STREAM_FLAG_DRIVER, params, 1);
  }
  pw_thread_loop_unlock(s.loop);
}

PublishedCamera::~PublishedCamera() {
  State& s = *state_;
  pw_thread_loop_lock(s.loop);
  // Streams go before the core they use, and the null checks cover a failed connection.
  if (s.sink != nullptr) pw_stream_destroy(s.sink);
  if (s.source != nullptr) pw_stream_destroy(s.source);
  if (s.core != nullptr) pw_core_disconnect(s.core);
  // Stopping joins the loop thread, which needs this lock to finish, so holding it would deadlock.
  pw_thread_loop_unlock(s.loop);
  pw_thread_loop_stop(s.loop);
  pw_context_destroy(s.context);
  pw_thread_loop_destroy(s.loop);
}

bool PublishedCamera::ok() const { return state_->core != nullptr && state_->sink != nullptr; }

ReceivedFrame PublishedCamera::last_frame() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Returns a copy, so the caller's frame stays intact when the next one arrives.
  return state_->last;
}

size_t PublishedCamera::frame_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->count;
}

}  // namespace kavren::test
