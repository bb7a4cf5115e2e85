// The capture path per frame: KRCapture receiving a camera sample (a pool-style pixel buffer whose
// rows may be padded) and publishing it into a real shared-memory region, beside a memcpy of the
// same pixel bytes into the region.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_region.h"
#include "kavren/media/sample_buffer.h"
#include "kr_capture.h"

namespace media = kavren::media;

namespace {

kavren::core::Ref<media::SampleBuffer> camera_sample(int32_t w, int32_t h) {
  auto image = media::PixelBuffer::make(w, h);
  image->lock(media::kLockReadWrite);
  std::memset(image->base_address(), 0x5A, image->data_size());
  image->unlock(media::kLockReadWrite);
  auto description = media::FormatDescription::make_for_image(image.get());
  return media::SampleBuffer::make_ready(image.get(), description.get(),
                                         {media::kTimeInvalid, media::kTimeZero, media::kTimeInvalid});
}

void set_frame_counters(benchmark::State& state, size_t bytes_per_row) {
  const auto w = state.range(0), h = state.range(1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + ", rows of " +
                 std::to_string(bytes_per_row) + " bytes");
}

void BM_CaptureFrame(benchmark::State& state) {
  bench_region();
  auto sample = camera_sample(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  KRCapture receiver;
  for (auto _ : state) {
    receiver.captureOutput(nullptr, sample.get(), {nullptr});
    benchmark::ClobberMemory();
  }
  set_frame_counters(state, sample->image_buffer()->bytes_per_row());
}

void BM_MemcpyIntoRegion(benchmark::State& state) {
  bench_region();
  auto sample = camera_sample(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  media::PixelBuffer* image = sample->image_buffer();
  image->lock(media::kLockReadOnly);
  const size_t bytes = static_cast<size_t>(state.range(0) * state.range(1) * 4);
  uint64_t i = 0;
  for (auto _ : state) {
    std::memcpy(g_shm->buffer[++i & 1], image->base_address(), bytes);
    benchmark::ClobberMemory();
  }
  image->unlock(media::kLockReadOnly);
  set_frame_counters(state, image->bytes_per_row());
}

// Camera sizes; 1366 pixels make rows of 5464 bytes, padded to 5504 in the camera's buffers.
void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720})->Args({1366, 768})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_CaptureFrame)->Apply(sizes);
BENCHMARK(BM_MemcpyIntoRegion)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
