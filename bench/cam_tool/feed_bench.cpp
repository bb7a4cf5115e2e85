// The feed path per frame: the poll of the region, a buffer of the pool kept for the frame's size,
// the one copy out of the region, the sample buffer and the enqueue (then the consumer's dequeue,
// which hands the buffer back to the pool), beside a memcpy of the same frame out of the region
// into a pixel buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_region.h"
#include "feed_frames.h"
#include "kavren/media/pixel_buffer.h"

namespace media = kavren::media;

namespace {

// Publishes one frame of the benchmark's size and returns the counter value it was published with.
uint64_t publish(const benchmark::State& state) {
  const auto w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4, 0x3C);
  bench_region().publish(pixels.data(), w, h, static_cast<size_t>(w) * 4);
  return kavren::shm::load_seq(*g_shm);
}

void set_frame_counters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * state.range(1) * 4);
  state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)));
}

void BM_FeedFrame(benchmark::State& state) {
  const uint64_t seq = publish(state);
  FeedFrames frames;
  auto queue = media::SimpleQueue::make(8);
  for (auto _ : state) {
    uint64_t last = seq - 1;  // the same frame counts as new every time
    const auto frame = shm_poll_frame(last);
    benchmark::DoNotOptimize(frames.send(*frame, 30, queue.get()));
    (void)queue->dequeue();
  }
  set_frame_counters(state);
}

void BM_MemcpyOutOfRegion(benchmark::State& state) {
  const uint64_t seq = publish(state);
  auto buffer = media::PixelBuffer::make(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  buffer->lock(media::kLockReadWrite);
  const size_t bytes = static_cast<size_t>(state.range(0) * state.range(1) * 4);
  for (auto _ : state) {
    std::memcpy(buffer->base_address(), g_shm->buffer[seq & 1], bytes);
    benchmark::ClobberMemory();
  }
  buffer->unlock(media::kLockReadWrite);
  set_frame_counters(state);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_FeedFrame)->Apply(sizes);
BENCHMARK(BM_MemcpyOutOfRegion)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
