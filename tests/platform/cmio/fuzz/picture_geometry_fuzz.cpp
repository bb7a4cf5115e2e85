// libFuzzer target: any numbers a feeder could write into a buffer's chunk and crop metadata,
// against any mapped size up to 1 MiB, with the sink's limits or limits of the input's choosing.
// The memory is a heap block of exactly the mapped size, so AddressSanitizer reports any picture
// accepted with a row outside it; every row's first and last byte is read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "format_pods.h"
#include "kavren/media/pixel_buffer.h"
#include "picture_geometry.h"

using namespace kavren::cmio::pipewire;

namespace {

constexpr uint64_t kMaxMapped = 1 << 20;

uint8_t read_rows(const uint8_t* data, const PictureSpan& p) {
  uint8_t sum = 0;
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* row = data + p.offset + size_t(y) * p.stride;
    sum = uint8_t(sum + row[0] + row[size_t(p.width) * 4 - 1]);
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  PictureLimits limits{kPictureMaxPixels, uint32_t(kavren::media::kMaxPixelBufferSide)};
  if (in.ConsumeBool()) limits = {in.ConsumeIntegral<uint64_t>(), in.ConsumeIntegral<uint32_t>()};
  BufferGeometry g;
  g.mapped_size = in.ConsumeIntegralInRange<uint64_t>(0, kMaxMapped);
  g.chunk_offset = in.ConsumeIntegral<uint32_t>();
  g.chunk_size = in.ConsumeIntegral<uint32_t>();
  g.chunk_stride = in.ConsumeIntegral<int32_t>();
  g.format_width = in.ConsumeIntegral<uint32_t>();
  g.format_height = in.ConsumeIntegral<uint32_t>();
  g.has_crop = in.ConsumeBool();
  g.crop_x = in.ConsumeIntegral<int32_t>();
  g.crop_y = in.ConsumeIntegral<int32_t>();
  g.crop_width = in.ConsumeIntegral<uint32_t>();
  g.crop_height = in.ConsumeIntegral<uint32_t>();

  const LocatedPicture located = locate_picture(g, limits);
  if (!located.refusal.empty()) return 0;
  const PictureSpan& p = located.picture;
  const bool within_limits = p.width >= 1 && p.height >= 1 && p.width <= limits.max_side &&
                             p.height <= limits.max_side && uint64_t(p.width) * p.height <= limits.max_pixels &&
                             p.stride <= INT32_MAX && p.stride >= size_t(p.width) * 4;
  if (!within_limits) std::abort();
  std::vector<uint8_t> memory(g.mapped_size);  // accepted pictures all lie in it
  volatile uint8_t sink = read_rows(memory.data(), p);
  (void)sink;
  return 0;
}
