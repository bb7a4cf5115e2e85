// Format and buffer pods.
#include "format_pods.h"

#include <algorithm>

#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/raw-utils.h>

namespace kavren::cmio::pipewire {
namespace {

// Writes formats, buffer needs and crop metadata as pods through the caller's builder, and reads a
// negotiated format back. The three format builders all offer raw BGRA video and differ only in
// whether size and rate are one value or a range. The pods lie in the builder's memory, so that
// memory must outlive their use, and a builder that ran out of room yields null.
constexpr int32_t kBytesPerPixel = 4;

}  // namespace

const spa_pod* build_fixed_format(spa_pod_builder* b, VideoSize size, const RateRange& rates) {
  spa_rectangle fixed = SPA_RECTANGLE(uint32_t(size.width), uint32_t(size.height));
  spa_fraction preferred = rates.preferred, min = rates.min, max = rates.max;
  // A range choice lists the default first, then the minimum and the maximum; swapping them would
  // still compile.
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&fixed),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&preferred, &min, &max)));
}

const spa_pod* build_format_at_rate(spa_pod_builder* b, VideoSize size, spa_fraction rate) {
  spa_rectangle fixed = SPA_RECTANGLE(uint32_t(size.width), uint32_t(size.height));
  // The rate is a plain value here, not a choice, so the other side can only take exactly this
  // rate or fail to agree.
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&fixed),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}

const spa_pod* build_sink_format(spa_pod_builder* b) {
  spa_rectangle preferred = SPA_RECTANGLE(1920, 1080);
  spa_rectangle min = SPA_RECTANGLE(uint32_t(kSmallestFormat.width), uint32_t(kSmallestFormat.height));
  spa_rectangle max = SPA_RECTANGLE(uint32_t(kLargestFormat.width), uint32_t(kLargestFormat.height));
  // The range begins at 0/1, the way a stream of variable frame rate states its rate, so such
  // feeders can agree too.
  spa_fraction rate = SPA_FRACTION(30, 1), rate_min = SPA_FRACTION(0, 1), rate_max = SPA_FRACTION(1000, 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &min, &max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &rate_min, &rate_max)));
}

const spa_pod* build_buffers(spa_pod_builder* b, VideoSize size, VideoSize room, uint32_t data_types,
                             BufferCount count) {
  const int32_t stride = size.width * kBytesPerPixel;
  // The size follows the larger need while the stride follows `size` alone. For 1280x720 with room
  // for 3840x2160 the stride is 5120 and the size is max(3686400, 33177600) = 33177600 bytes. The
  // products are 32-bit, so both sizes must stay within that range.
  const int32_t bytes = std::max(stride * size.height, room.width * kBytesPerPixel * room.height);
  // One block, since BGRA has a single plane. data_types is a mask with one bit per memory type,
  // hence a flags choice rather than a number.
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(count.preferred, count.min, count.max), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(bytes), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(int32_t(data_types))));
}

const spa_pod* build_crop_meta(spa_pod_builder* b) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
      SPA_PARAM_META_size, SPA_POD_Int(int32_t(sizeof(spa_meta_region)))));
}

bool parse_video_format(const spa_pod* format, spa_video_info_raw* out) {
  uint32_t media_type = 0, media_subtype = 0;
  // A null format is what a stream reports when its format is cleared, so it counts as no video.
  if (format == nullptr || spa_format_parse(format, &media_type, &media_subtype) < 0) return false;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return false;
  *out = {};
  // `out` is written only once the format is known to be raw video, and is zeroed first so that
  // nothing of an earlier format stays in fields this one leaves out.
  return spa_format_video_raw_parse(format, out) >= 0;
}

}  // namespace kavren::cmio::pipewire
