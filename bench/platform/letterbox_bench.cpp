// Letterbox transfer through the media layer beside the same work done by calling pixman directly
// (one bilinear SRC composite into the picture's rectangle plus the black bars), on the same
// buffers. The layer should add no copy: the goal is within 1.1x of the direct call.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstring>

#include "bench_picture.h"
#include "kavren/core/string.h"
#include "kavren/media/pixel_transfer.h"

namespace kc = kavren::core;
namespace km = kavren::media;
using kavren::bench::gradient_picture;

namespace {

struct Sizes {
  int32_t sw, sh, dw, dh;
};
// Only the third case changes the aspect ratio and needs bars; the others scale a 16:9 picture up
// or down. The benchmarks take an index into this table as their argument.
constexpr Sizes kCases[] = {{1280, 720, 1920, 1080}, {1920, 1080, 1280, 720}, {1080, 1920, 1920, 1080},
                            {3840, 2160, 1920, 1080}};

void label(benchmark::State& state, const Sizes& s) {
  state.SetLabel(std::to_string(s.sw) + "x" + std::to_string(s.sh) + "->" + std::to_string(s.dw) + "x" +
                 std::to_string(s.dh));
}

void BM_LayerLetterbox(benchmark::State& state) {
  const Sizes& s = kCases[state.range(0)];
  kc::Ref<km::PixelBuffer> in = gradient_picture(s.sw, s.sh), out = km::PixelBuffer::make(s.dw, s.dh);
  kc::Ref<km::TransferSession> session = km::TransferSession::make();
  session->set_property(km::kTransferPropertyScalingMode, kc::String::constant(km::kScalingModeLetterbox));
  for (auto _ : state) benchmark::DoNotOptimize(session->transfer(in.get(), out.get()));
  label(state, s);
}

void BM_DirectPixman(benchmark::State& state) {
  const Sizes& s = kCases[state.range(0)];
  kc::Ref<km::PixelBuffer> in = gradient_picture(s.sw, s.sh), out = km::PixelBuffer::make(s.dw, s.dh);
  // Both buffers stay locked for the whole loop because their raw base addresses are used inside
  // it.
  in->lock(km::kLockReadOnly);
  out->lock(km::kLockReadWrite);
  const km::Rect r = km::letterbox_rect(s.sw, s.sh, s.dw, s.dh);
  const pixman_color_t black = {0, 0, 0, 0xffff};
  for (auto _ : state) {
    // The images wrap the buffers' memory without copying it. They are made and released in the
    // loop, so that cost is part of the measured time.
    pixman_image_t* src =
        pixman_image_create_bits_no_clear(PIXMAN_a8r8g8b8, s.sw, s.sh, reinterpret_cast<uint32_t*>(in->base_address()),
                                          static_cast<int>(in->bytes_per_row()));
    pixman_image_t* dst = pixman_image_create_bits_no_clear(PIXMAN_a8r8g8b8, s.dw, s.dh,
                                                            reinterpret_cast<uint32_t*>(out->base_address()),
                                                            static_cast<int>(out->bytes_per_row()));
    // With r.x > 0 the bars stand left and right at full height; otherwise they lie above and
    // below at full width. A rectangle at x = 656 and 608 wide in a 1920 wide output would leave
    // 656 columns on the left and 1920 - 656 - 608 = 656 on the right.
    pixman_rectangle16_t bars[2] = {
        {0, 0, static_cast<uint16_t>(r.x > 0 ? r.x : s.dw), static_cast<uint16_t>(r.x > 0 ? s.dh : r.y)},
        {static_cast<int16_t>(r.x > 0 ? r.x + r.width : 0), static_cast<int16_t>(r.x > 0 ? 0 : r.y + r.height),
         static_cast<uint16_t>(r.x > 0 ? s.dw - r.x - r.width : s.dw),
         static_cast<uint16_t>(r.x > 0 ? s.dh : s.dh - r.y - r.height)}};
    if (r.x > 0 || r.y > 0) pixman_image_fill_rectangles(PIXMAN_OP_SRC, dst, &black, 2, bars);
    pixman_transform_t t;
    // The transform maps output positions back to source positions, so each factor is source over
    // output: 3840 into 1920 gives 2.0, 1280 into 1920 about 0.667.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(static_cast<double>(s.sw) / r.width),
                                pixman_double_to_fixed(static_cast<double>(s.sh) / r.height));
    pixman_image_set_transform(src, &t);
    pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    // Bilinear samples at the border reach past the last pixel; PAD repeats the edge pixel there
    // instead of blending in transparent black.
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, r.x, r.y, r.width, r.height);
    pixman_image_unref(src);
    pixman_image_unref(dst);
  }
  out->unlock(km::kLockReadWrite);
  in->unlock(km::kLockReadOnly);
  label(state, s);
}

}  // namespace

// The range is the indexes 0 to 3 of kCases, so it has to change with the table.
BENCHMARK(BM_LayerLetterbox)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectPixman)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
