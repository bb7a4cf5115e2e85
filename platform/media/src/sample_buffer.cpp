// Format descriptions and sample buffers.
#include "kavren/media/sample_buffer.h"

#include "kavren/core/format.h"

namespace kavren::media {

// Null for a width or height below 1, so a description built here has a positive size. The new
// object's initial reference passes to the Ref through adopt, with no extra retain.
core::Ref<FormatDescription> FormatDescription::make_video(uint32_t pixel_format, int32_t width, int32_t height) {
  if (width < 1 || height < 1) return nullptr;
  return core::Ref<FormatDescription>::adopt(new FormatDescription(pixel_format, {width, height}));
}

// Copies format and size out of the image, so its result passes the match test in make_ready for
// that same image.
core::Ref<FormatDescription> FormatDescription::make_for_image(const PixelBuffer* image) {
  if (image == nullptr) return nullptr;
  return make_video(image->pixel_format(), image->width(), image->height());
}

void FormatDescription::describe(const core::Object* self, std::string* out) {
  const auto* f = static_cast<const FormatDescription*>(self);
  *out = core::format("video format 0x%08x %dx%d", f->pixel_format_, f->dimensions_.width, f->dimensions_.height);
}

core::Ref<SampleBuffer> SampleBuffer::make_ready(PixelBuffer* image, const FormatDescription* description,
                                                 const SampleTiming& timing) {
  if (image == nullptr || description == nullptr) return nullptr;
  const Dimensions d = description->dimensions();
  // A buffer's description has to agree with its image in pixel format and both dimensions: a
  // 1280x720 description with a 1280x722 image gives null.
  if (description->pixel_format() != image->pixel_format() || d.width != image->width() ||
      d.height != image->height()) {
    return nullptr;
  }
  // The caller keeps its own references: image and description are retained, while the new buffer
  // is adopted. The const_cast is there because the Ref takes a non-const pointer.
  return core::Ref<SampleBuffer>::adopt(new SampleBuffer(
      core::Ref<PixelBuffer>::retain(image),
      core::Ref<FormatDescription>::retain(const_cast<FormatDescription*>(description)), timing));
}

// Image and description are both null here, so code that reads a buffer has to allow for their
// absence.
core::Ref<SampleBuffer> SampleBuffer::make_ready_without_image(const SampleTiming& timing) {
  return core::Ref<SampleBuffer>::adopt(new SampleBuffer(nullptr, nullptr, timing));
}

void SampleBuffer::describe(const core::Object* self, std::string* out) {
  const auto* s = static_cast<const SampleBuffer*>(self);
  *out = "sample buffer with " + core::description(s->image_.get());
}

}  // namespace kavren::media
