/*
 * Opens a capture stream on the camera's node and times the arrival of stamped pictures. The
 * format callback stores the picture size, which the process callback needs before it can look for
 * a stamp. The mark, the answer and the picture count are atomics, so another thread can set and
 * poll them while pictures arrive.
 */
#include "camera_probe.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>


#include "frame_stamp.h"

namespace kavren::bench {

bool CameraProbe::matches(const kavren::pipewire::Properties& props) const {
  return props.text(PW_KEY_NODE_DESCRIPTION) == "KAVREN Camera" && props.text(PW_KEY_MEDIA_CLASS) == "Video/Source";
}

pw_stream* CameraProbe::open(pw_core* core, const char* serial) {
  // Static because the listener keeps a pointer to this table after open() returns.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = on_param_changed;
    e.process = on_process;
    return e;
  }();
  stream_ = pw_stream_new(core, "bench viewer",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, serial, nullptr));
  if (stream_ == nullptr) return nullptr;
  // A new stream has no agreed format yet; on_process skips pictures while the width is 0.
  width_ = height_ = 0;
  pw_stream_add_listener(stream_, &listener_, &events, this);
  uint8_t bytes[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  // Each range is given as preferred value, minimum and maximum, so nearly any size and rate is
  // accepted, while the pixel format is fixed to BGRA.
  const spa_rectangle size = SPA_RECTANGLE(1280, 720), min = SPA_RECTANGLE(1, 1), max = SPA_RECTANGLE(16384, 16384);
  const spa_fraction rate = SPA_FRACTION(30, 1), rate_min = SPA_FRACTION(0, 1), rate_max = SPA_FRACTION(1000, 1);
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &min, &max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &rate_min, &rate_max)))};
  pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  return stream_;
}

// No picture can count for the new mark while the old answer is cleared.
void CameraProbe::mark(uint64_t ns) {
  // Clearing the answer first would let a picture that meets the old mark fill it again.
  mark_ = UINT64_MAX;
  first_after_mark_ = 0;
  mark_ = ns;
}

void CameraProbe::on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<CameraProbe*>(data);
  spa_video_info_raw info{};
  // A null param means the format was cleared; the last size is then kept.
  if (id != SPA_PARAM_Format || param == nullptr || spa_format_video_raw_parse(param, &info) < 0) return;
  self->width_ = int(info.size.width);
  self->height_ = int(info.size.height);
}

void CameraProbe::on_process(void* data) {
  auto* self = static_cast<CameraProbe*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
  if (b == nullptr) return;
  const spa_data& d = b->buffer->datas[0];
  const size_t row = size_t(self->width_) * 4;
  // One whole row must lie inside both the chunk and the mapped memory: 5120 bytes at a width of
  // 1280.
  if (d.data != nullptr && self->width_ > 0 && d.chunk->size >= row && size_t(d.chunk->offset) + row <= d.maxsize) {
    const auto stamp = host::read_frame_stamp(static_cast<const uint8_t*>(d.data) + d.chunk->offset, self->width_);
    if (stamp) {
      ++self->frames_;
      // Only the first match is kept. With a mark of 5000, a stamp of 4990 is passed over and 5010
      // sets the arrival time.
      if (stamp->publish_ns >= self->mark_.load() && self->first_after_mark_.load() == 0) {
        self->first_after_mark_ = host::monotonic_now_ns();
      }
    }
  }
  // Buffers without a stamp go back too, or the stream would run out of them.
  pw_stream_queue_buffer(self->stream_, b);
}

}  // namespace kavren::bench
