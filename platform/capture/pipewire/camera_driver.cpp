/*
 * Runs one camera's capture stream and turns its buffers into BGRA samples for a video output.
 * start() connects a stream to the camera by serial and offers it a single format; the agreed
 * format reaches on_param_changed(), which sets up the layout and the pixel buffer pool. From then
 * on on_process() picks the newest buffer and deliver() converts it, ignoring frames that come
 * before a format is agreed. Starting and stopping run under the server's lock, while
 * format_mutex_ guards the agreed format, which the stream's own thread reads. The reported_ flag
 * keeps the event handlers from posting a second failure.
 */
#include "camera_driver.h"

#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>

#include "frame_converter.h"
#include "kavren/capture/notifications.h"
#include "kavren/core/format.h"
#include "kavren/core/log.h"
#include "kavren/core/number.h"
#include "media_server.h"

namespace kavren::capture::pipewire {
namespace {

const log::Logger& logger() {
  static const log::Logger* l = new log::Logger("pipewire", "capture");
  return *l;
}

core::Ref<media::PixelBufferPool> make_pool(int32_t width, int32_t height) {
  auto attributes = core::Dictionary::make();
  attributes->set(media::kPixelBufferPixelFormatTypeKey, core::Number::make(media::kPixelFormatBGRA).get());
  attributes->set(media::kPixelBufferWidthKey, core::Number::make(width).get());
  attributes->set(media::kPixelBufferHeightKey, core::Number::make(height).get());
  return media::PixelBufferPool::make(nullptr, attributes.get());
}

// The one format the stream accepts: the offer's picture format and size, and the rate when
// one was asked for (else the camera's own).
const spa_pod* build_format(spa_pod_builder* b, const FormatOffer& offer, const media::Time& duration) {
  spa_pod_frame frame;
  spa_pod_builder_push_object(b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  const bool jpeg = offer.kind == PixelKind::kMJPEG;
  spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(jpeg ? SPA_MEDIA_SUBTYPE_mjpg : SPA_MEDIA_SUBTYPE_raw), 0);
  if (!jpeg) spa_pod_builder_add(b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(raw_format_of(offer.kind)), 0);
  const spa_rectangle size{uint32_t(offer.width), uint32_t(offer.height)};
  spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
  // A duration of 1/30 s has value 1 and timescale 30, giving a rate of 30.0, which fraction_for()
  // turns into the camera's own fraction where it has one. The value check also keeps the division
  // from dividing by zero.
  if (media::is_valid(duration) && duration.value > 0) {
    const spa_fraction rate = offer.fraction_for(double(duration.timescale) / double(duration.value));
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame));
}

}  // namespace

CameraDriver::CameraDriver(MediaServer& server, uint64_t serial, std::vector<FormatOffer> offers)
    : server_(server), serial_(serial), offers_(std::move(offers)) {}

CameraDriver::~CameraDriver() { stop(); }

// Null means the camera can be opened. Refusing an empty offer list here matters to start(), whose
// offers_.at() would throw without at least one entry.
core::Ref<Error> CameraDriver::open_input() {
  if (offers_.empty()) {
    return Error::make(kErrorNoFormat, "the camera offers no picture format that can be converted to BGRA");
  }
  if (!server_.node_present(serial_)) return Error::make(kErrorCameraGone, "the camera is gone");
  return nullptr;
}

void CameraDriver::start(Session* session, VideoDataOutput* output, const StreamSettings& settings) {
  MediaServer::Lock lock(server_);
  stop_locked();
  const auto& formats = settings.device->formats();
  const auto chosen = std::find_if(formats.begin(), formats.end(),
                                   [&](const auto& f) { return f.get() == settings.format; });
  // The position of the format in the device's list is also its index in offers_. A format that is
  // not in the list falls back to the first offer.
  const size_t index = chosen == formats.end() ? 0 : size_t(chosen - formats.begin());
  session_ = session;
  device_ = settings.device;
  output_ = core::Ref<VideoDataOutput>::retain(output);
  reported_ = false;
  dropped_ = 0;

  const std::string target = std::to_string(serial_);
  // The target is the node's serial, and with reconnecting off the stream is not moved to another
  // camera when this one goes away.
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, target.c_str(),
                                           PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  stream_ = pw_stream_new(server_.core(), "kavren capture", props);
  if (stream_ == nullptr) {
    // Keeps node_gone() and on_state_changed() quiet until the next start() clears the flag.
    reported_ = true;
    post_session_runtime_error(session_, Error::make(kErrorStream, "cannot make a capture stream").get());
    return;
  }
  // Static because the stream keeps a pointer to this table for as long as the listener is
  // attached.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.process = on_process;
    return e;
  }();
  pw_stream_add_listener(stream_, &stream_listener_, &events, this);
  // The format is built inside this array, so it must live until pw_stream_connect() has returned.
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[] = {build_format(&b, offers_.at(index), settings.frame_duration)};
  // Frames are taken on the stream's own thread, so each buffer goes back to the camera within its
  // cycle even while other threads are busy (a camera out of buffers may stop for good).
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
    reported_ = true;
    post_session_runtime_error(session_, Error::make(kErrorStream, "cannot connect to the camera").get());
    return;
  }
  watch_ = server_.watch_node(serial_, [this] { node_gone(); });
}

void CameraDriver::stop() {
  MediaServer::Lock lock(server_);
  stop_locked();
}

// Expects the server's lock to be held. Each handle is cleared after its release, so a second
// call, or one after a start() that failed halfway, finds nothing to release twice.
void CameraDriver::stop_locked() {
  if (watch_ != 0) server_.unwatch(watch_);
  watch_ = 0;
  if (stream_ != nullptr) pw_stream_destroy(stream_);  // no frame is taken after it returns
  stream_ = nullptr;
  output_ = nullptr;
  session_ = nullptr;
  device_ = nullptr;
  // Taken only after the stream is destroyed: deliver() holds this mutex while it converts, and
  // destroying the stream waits for its thread, so taking it earlier could deadlock.
  std::lock_guard<std::mutex> format_lock(format_mutex_);
  layout_.reset();
  pool_ = nullptr;
  description_ = nullptr;
}

void CameraDriver::node_gone() {
  if (reported_ || device_ == nullptr) return;
  reported_ = true;
  post_device_disconnected(device_);
}

void CameraDriver::on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<CameraDriver*>(data);
  if (state != PW_STREAM_STATE_ERROR || self->reported_ || self->session_ == nullptr) return;
  self->reported_ = true;
  post_session_runtime_error(self->session_,
                             Error::make(kErrorStream, error != nullptr ? error : "the capture stream failed").get());
}

void CameraDriver::on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<CameraDriver*>(data);
  if (id != SPA_PARAM_Format) return;
  // Stays empty when the format is cleared (a null param), cannot be parsed or has no matching
  // kind; the fields below are then emptied, and deliver() skips frames until a usable format
  // comes.
  std::optional<Layout> layout;
  core::Ref<media::PixelBufferPool> pool;
  spa_video_info info{};
  if (param != nullptr && spa_format_video_parse(param, &info) >= 0) {
    std::optional<PixelKind> kind;
    spa_rectangle size{};
    if (info.media_subtype == SPA_MEDIA_SUBTYPE_raw) {
      kind = kind_of_raw(info.info.raw.format);
      size = info.info.raw.size;
    } else if (info.media_subtype == SPA_MEDIA_SUBTYPE_mjpg) {
      kind = PixelKind::kMJPEG;
      size = info.info.mjpg.size;
    }
    pool = make_pool(int32_t(size.width), int32_t(size.height));
    if (kind && pool) {
      layout = Layout{*kind, int32_t(size.width), int32_t(size.height)};
    } else {
      logger().log_error("the camera agreed on a format that cannot be converted (%ux%u)", size.width, size.height);
    }
  }
  {
    // Layout, pool and description change together under the mutex, so a frame is never converted
    // with the size of one format into an image of another. The description is remade from the
    // next format's first image.
    std::lock_guard<std::mutex> lock(self->format_mutex_);
    self->layout_ = layout;
    self->pool_ = layout ? std::move(pool) : nullptr;
    self->description_ = nullptr;
  }
  if (!layout) return;
  // Room for the camera to go on filling buffers while one is being converted here.
  uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 2, 16)))};
  pw_stream_update_params(self->stream_, params, 1);
}

// Takes every buffer that is ready and delivers the newest: a buffer left queued here would be
// one the camera cannot fill again, and one process call may find several when this thread lags.
void CameraDriver::on_process(void* data) {
  auto* self = static_cast<CameraDriver*>(data);
  pw_buffer* newest = nullptr;
  while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
    if (newest != nullptr) pw_stream_queue_buffer(self->stream_, newest);
    newest = b;
  }
  if (newest == nullptr) return;
  self->deliver(*newest->buffer);
  // Returned only after deliver() is done, since the converter reads straight from this buffer's
  // memory.
  pw_stream_queue_buffer(self->stream_, newest);
}

void CameraDriver::deliver(const spa_buffer& buffer) {
  std::lock_guard<std::mutex> lock(format_mutex_);
  if (!layout_ || !output_ || buffer.n_datas < 1) return;
  CameraFrame frame{layout_->kind, layout_->width, layout_->height, {}, int(std::min(buffer.n_datas, 3u))};
  for (int i = 0; i < frame.plane_count; ++i) {
    const spa_data& d = buffer.datas[i];
    if (d.data == nullptr || d.chunk == nullptr) return drop("camera frame without data");
    const spa_chunk chunk = *d.chunk;  // the camera's memory, which it may change meanwhile: read once
    if (chunk.flags & SPA_CHUNK_FLAG_CORRUPTED) return drop("the camera marked the frame corrupted");
    if (chunk.size == 0) return drop("camera frame without data");
    // The offset must lie inside the buffer before it is subtracted from maxsize, or the unsigned
    // result would wrap. With maxsize 1000, offset 200 and size 900, the plane is cut to 800
    // bytes.
    if (chunk.offset >= d.maxsize) {
      return drop(core::format("camera frame at offset %u, past the end of its %u-byte buffer", chunk.offset,
                               d.maxsize));
    }
    frame.planes[i] = {static_cast<const uint8_t*>(d.data) + chunk.offset,
                       std::min<size_t>(chunk.size, d.maxsize - chunk.offset), chunk.stride};
  }
  core::Ref<media::PixelBuffer> image;
  if (pool_->create_buffer(&image) != media::kStatusOk) return drop("no memory for the frame");
  (void)image->lock(media::kLockReadWrite);
  const std::string why = convert_frame(frame, image->base_address(), int32_t(image->bytes_per_row()), scratch_);
  (void)image->unlock(media::kLockReadWrite);
  if (!why.empty()) return drop(why);
  if (!description_) description_ = media::FormatDescription::make_for_image(image.get());
  // The frame is stamped with the host clock once converted, not with the camera's own time; the
  // other two times are left invalid.
  const media::SampleTiming timing{media::kTimeInvalid, media::host_time_now(), media::kTimeInvalid};
  auto sample = media::SampleBuffer::make_ready(image.get(), description_.get(), timing);
  // The result is ignored: a frame the output turns away as late, or for lack of a delegate, is
  // not counted in dropped_.
  if (sample) (void)output_->deliver(sample.get(), Connection{device_});
}

// Every dropped frame is counted; the first and then every hundredth is logged with the reason.
void CameraDriver::drop(const std::string& why) {
  // Logs at counts 1, 101, 201 and so on; start() sets the count back to 0.
  if (++dropped_ % 100 == 1) {
    logger().log_error("dropped camera frame (%llu so far): %s", static_cast<unsigned long long>(dropped_), why.c_str());
  }
}

}  // namespace kavren::capture::pipewire
