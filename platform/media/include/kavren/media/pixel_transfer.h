// Pixel transfer with scaling (the VTPixelTransferSession stand-in), on pixman. In letterbox mode
// the whole source is scaled to fit inside the destination with its aspect ratio kept, centred,
// and the bars are opaque black; the filter is bilinear. Normal mode (the default) stretches the
// source over the whole destination. Both buffers are 32-bit BGRA and may have padded rows.
#pragma once

#include <string_view>

#include "kavren/core/string.h"

#include "kavren/media/pixel_buffer.h"

namespace kavren::media {

inline constexpr char kTransferPropertyScalingMode[] = "ScalingMode";
inline constexpr char kScalingModeNormal[] = "Normal";
inline constexpr char kScalingModeLetterbox[] = "Letterbox";

// Where a letterboxed source of size (sw, sh) lands inside a destination of size (dw, dh).
struct Rect {
  int32_t x, y, width, height;
};
Rect letterbox_rect(int32_t sw, int32_t sh, int32_t dw, int32_t dh);

class TransferSession final : public core::Counted<TransferSession, core::fourcc("xfer")> {
 public:
  static core::Ref<TransferSession> make();

  // kTransferPropertyScalingMode with a string kScalingModeNormal or kScalingModeLetterbox;
  // kStatusPropertyNotSupported for any other key, kStatusInvalidArgument for any other value.
  Status set_property(std::string_view key, const core::Object* value);
  // The current scaling mode (a constant string).
  const core::String* scaling_mode() const;

  // Fills destination from source in the session's mode. 0 on success.
  Status transfer(const PixelBuffer* source, PixelBuffer* destination) const;

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<TransferSession, core::fourcc("xfer")>;
  TransferSession() = default;
  ~TransferSession() = default;
  bool letterbox_ = false;
};

}  // namespace kavren::media
