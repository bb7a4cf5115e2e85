// One tick of the source clock when the fresh picture already has the output size (passed through)
// and when it must be letterboxed, beside the platform's letterbox call alone on the same sizes;
// fitting a 1080 x 1920 picture into 1920 x 1080; and storing one picture in the frame store.
// The clock stands still (a hand-moved clock that is never moved), so the picture stays fresh.
#include <benchmark/benchmark.h>

#include "bench_picture.h"
#include "kavren/core/string.h"
#include "kavren/core/test_clock.h"
#include "kavren/media/pixel_transfer.h"
#include "kr_provider_source.h"

namespace kc = kavren::core;
namespace km = kavren::media;
using kavren::bench::gradient_picture;

namespace {

// A published camera whose source clock is marked running, ticked here directly instead of by
// its timer (the device queue stays idle, so this thread stands in for it).
struct Camera {
  kc::TestClock clock;
  std::shared_ptr<KRProviderSource> ps = KRProviderSource::init();
  KRDeviceSource* dev = ps->dev();
  Camera() { dev->setSourceRunning(true); }
};

void BM_TickPassThrough(benchmark::State& state) {
  Camera camera;
  auto p = gradient_picture(1920, 1080);
  camera.dev->storeLatest(p.get());
  for (auto _ : state) camera.dev->tick();
  // No pool was ever made and no placeholder drawn: the tick used no pixel memory of its own.
  state.counters["pools_made"] = camera.dev->pool() != nullptr ? 1 : 0;
  state.SetLabel("1920x1080 picture, format 1920x1080");
}

void BM_TickLetterbox(benchmark::State& state) {
  Camera camera;
  auto p = gradient_picture(1440, 1080);  // follows format 1, 1920 x 1080
  camera.dev->storeLatest(p.get());
  for (auto _ : state) camera.dev->tick();
  state.SetLabel("1440x1080 picture, format 1920x1080");
}

void BM_FitPortraitIntoLandscape(benchmark::State& state) {
  Camera camera;
  auto p = gradient_picture(1080, 1920);
  for (auto _ : state) benchmark::DoNotOptimize(camera.dev->fitBuffer(p.get(), 1920, 1080));
  state.SetLabel("fitBuffer 1080x1920 -> 1920x1080");
}

void BM_PlatformLetterbox(benchmark::State& state) {
  const int32_t sw = int32_t(state.range(0)), sh = int32_t(state.range(1));
  auto in = gradient_picture(sw, sh), out = km::PixelBuffer::make(1920, 1080);
  auto session = km::TransferSession::make();
  session->set_property(km::kTransferPropertyScalingMode, kc::String::constant(km::kScalingModeLetterbox));
  for (auto _ : state) benchmark::DoNotOptimize(session->transfer(in.get(), out.get()));
  state.SetLabel("transfer " + std::to_string(sw) + "x" + std::to_string(sh) + " -> 1920x1080");
}

void BM_StoreLatest(benchmark::State& state) {
  Camera camera;
  auto a = gradient_picture(1920, 1080), b = gradient_picture(1920, 1080);
  bool flip = false;
  for (auto _ : state) {
    camera.dev->storeLatest((flip ? a : b).get());
    flip = !flip;
  }
  state.SetLabel("storeLatest, same size each time");
}

}  // namespace

BENCHMARK(BM_TickPassThrough)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickLetterbox)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlatformLetterbox)->Args({1440, 1080})->Args({1080, 1920})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FitPortraitIntoLandscape)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreLatest)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
