// Video format descriptions and sample buffers (the CMFormatDescription / CMSampleBuffer stand-ins).
#pragma once

#include <cstdint>

#include "kavren/media/pixel_buffer.h"
#include "kavren/media/time.h"

namespace kavren::media {

struct Dimensions {
  int32_t width;
  int32_t height;
};

class FormatDescription final : public core::Counted<FormatDescription, core::fourcc("fmtd")> {
 public:
  // A video description of a pixel format and size; none for a size below 1.
  static core::Ref<FormatDescription> make_video(uint32_t pixel_format, int32_t width, int32_t height);
  // The description of a buffer's pixel format and size; none for no buffer.
  static core::Ref<FormatDescription> make_for_image(const PixelBuffer* image);

  uint32_t pixel_format() const { return pixel_format_; }
  Dimensions dimensions() const { return dimensions_; }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<FormatDescription, core::fourcc("fmtd")>;
  FormatDescription(uint32_t pixel_format, Dimensions dimensions)
      : pixel_format_(pixel_format), dimensions_(dimensions) {}
  ~FormatDescription() = default;
  uint32_t pixel_format_;
  Dimensions dimensions_;
};

struct SampleTiming {
  Time duration;
  Time presentation;
  Time decode;
};

class SampleBuffer final : public core::Counted<SampleBuffer, core::fourcc("smpb")> {
 public:
  // A ready sample buffer holding a reference to the image and its description; none when either
  // is missing or the description does not match the image's pixel format and size.
  static core::Ref<SampleBuffer> make_ready(PixelBuffer* image, const FormatDescription* description,
                                            const SampleTiming& timing);
  // A ready sample buffer that carries timing only, no image.
  static core::Ref<SampleBuffer> make_ready_without_image(const SampleTiming& timing);

  // The image without a new reference, or none.
  PixelBuffer* image_buffer() const { return image_.get(); }
  const FormatDescription* format_description() const { return description_.get(); }
  const SampleTiming& timing() const { return timing_; }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<SampleBuffer, core::fourcc("smpb")>;
  SampleBuffer(core::Ref<PixelBuffer> image, core::Ref<FormatDescription> description, const SampleTiming& timing)
      : image_(std::move(image)), description_(std::move(description)), timing_(timing) {}
  ~SampleBuffer() = default;
  core::Ref<PixelBuffer> image_;
  core::Ref<FormatDescription> description_;
  SampleTiming timing_;
};

}  // namespace kavren::media
