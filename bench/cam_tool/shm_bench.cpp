// Publishing and copying frames through a real shared-memory region, beside a plain memcpy of
// the same bytes between the same places.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_region.h"

namespace {

// Source and destination of the copies, each kBufferSize bytes long. assign() writes every byte,
// so the vectors' pages have been touched before a timed loop runs.
struct Fixture {
  Fixture() {
    bench_region();
    src.assign(kavren::shm::kBufferSize, 0x7F);
    dst.assign(kavren::shm::kBufferSize, 0);
  }
  std::vector<uint8_t> src, dst;
};

// Built on the first call and shared from then on. Each benchmark here calls it before its loop,
// so bench_region() has run before g_shm is used.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void set_frame_counters(benchmark::State& state) {
  // One frame at 4 bytes a pixel: 1280 x 720 gives 3,686,400 bytes for each iteration.
  const auto bytes = state.range(0) * state.range(1) * 4;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)));
}

void BM_PutFrame(benchmark::State& state) {
  auto& f = fixture();
  const auto w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(shm_put_frame(f.src.data(), w, h, static_cast<size_t>(w) * 4));
  }
  set_frame_counters(state);
}

void BM_MemcpyIntoRegion(benchmark::State& state) {
  auto& f = fixture();
  const size_t bytes = static_cast<size_t>(state.range(0) * state.range(1) * 4);
  uint64_t i = 0;
  for (auto _ : state) {
    // i is incremented first, so the copies go to buffer 1, 0, 1, 0 in turn. Nothing is published
    // here.
    std::memcpy(g_shm->buffer[++i & 1], f.src.data(), bytes);
    benchmark::ClobberMemory();
  }
  set_frame_counters(state);
}

void BM_CopyFrame(benchmark::State& state) {
  auto& f = fixture();
  const auto w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  shm_put_frame(f.src.data(), w, h, static_cast<size_t>(w) * 4);
  // Starting from 0 lets the frame just put count as new. The put and the poll stay outside the
  // loop, so only the copy is timed.
  uint64_t last = 0;
  const auto frame = shm_poll_frame(last);
  for (auto _ : state) {
    benchmark::DoNotOptimize(shm_copy_frame(*frame, f.dst.data(), static_cast<size_t>(w) * 4));
  }
  set_frame_counters(state);
}

void BM_MemcpyFromRegion(benchmark::State& state) {
  auto& f = fixture();
  const size_t bytes = static_cast<size_t>(state.range(0) * state.range(1) * 4);
  for (auto _ : state) {
    std::memcpy(f.dst.data(), g_shm->buffer[1], bytes);
    benchmark::ClobberMemory();
  }
  set_frame_counters(state);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_PutFrame)->Apply(sizes);
BENCHMARK(BM_MemcpyIntoRegion)->Apply(sizes);
BENCHMARK(BM_CopyFrame)->Apply(sizes);
BENCHMARK(BM_MemcpyFromRegion)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
