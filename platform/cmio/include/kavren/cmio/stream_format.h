// A stream format: a video format description with the frame durations the stream allows.
#pragma once

#include "kavren/core/collections.h"
#include "kavren/media/sample_buffer.h"
#include "kavren/media/time.h"

namespace kavren::cmio {

class StreamFormat final : public core::Counted<StreamFormat, core::fourcc("sfmt")> {
 public:
  // None without a format description. valid_frame_durations may be none (any duration between
  // the minimum and the maximum).
  static core::Ref<StreamFormat> make(const media::FormatDescription* description, media::Time max_frame_duration,
                                      media::Time min_frame_duration, const core::Array* valid_frame_durations);

  const media::FormatDescription* format_description() const { return description_.get(); }
  media::Time max_frame_duration() const { return max_; }
  media::Time min_frame_duration() const { return min_; }
  const core::Array* valid_frame_durations() const { return valid_.get(); }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<StreamFormat, core::fourcc("sfmt")>;
  StreamFormat(core::Ref<media::FormatDescription> description, media::Time max, media::Time min,
               core::Ref<core::Array> valid)
      : description_(std::move(description)), max_(max), min_(min), valid_(std::move(valid)) {}
  ~StreamFormat() = default;
  core::Ref<media::FormatDescription> description_;
  media::Time max_;
  media::Time min_;
  core::Ref<core::Array> valid_;
};

}  // namespace kavren::cmio
