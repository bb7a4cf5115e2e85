// The loaded plug-in's IO path against a memcpy of the same bytes, and one property get round
// trip. Per-frame times are in the time_per_frame counter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <kavren/hal/audio_constants.h>
#include <kavren/hal/plugin_host.h>

namespace {

using kavren::hal::PlugInHost;

// Calls the plug-in through its driver function table, the way an audio host does. The plug-in
// benchmarks share the instance that host() loads, initializes and starts on first use, so device
// state carries over from one to the next. The memcpy baseline moves the same 8 bytes per frame
// and reports through the same per_frame.
constexpr AudioObjectID kDevice = 3, kInputStream = 4, kOutputStream = 8;

PlugInHost& host() {
  // The checks run in order: a null host stops the chain before it is used, and IO starts only
  // after initialize succeeds. Failure ends the process, so callers need no check.
  static std::unique_ptr<PlugInHost> loaded = [] {
    std::string error;
    auto h = PlugInHost::open(KAVREN_AUDIO_BUNDLE, &error);
    if (!h || h->initialize() != 0 || h->table().StartIO(h->driver(), kDevice, 1) != 0) {
      std::fprintf(stderr, "cannot load the plug-in: %s\n", error.c_str());
      std::exit(1);
    }
    return h;
  }();
  return *loaded;
}

void per_frame(benchmark::State& state, int64_t frames) {
  // kIsRate divides the frame total by the elapsed seconds and kInvert flips that into seconds per
  // frame: 1000 iterations of 512 frames in 1 ms give about 1.95 ns.
  state.counters["time_per_frame"] =
      benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(state.iterations() * frames * 8);
}

// Cycles move through the ring so that some of them wrap past its end.
void run_io(benchmark::State& state, AudioObjectID stream, UInt32 operation) {
  const auto frames = static_cast<UInt32>(state.range(0));
  std::vector<Float32> buffer(2 * frames, 0.25f);
  AudioServerPlugInIOCycleInfo info = {};
  const auto& table = host().table();
  const AudioServerPlugInDriverRef driver = host().driver();
  Float64 time = 0;
  for (auto _ : state) {
    // Both times are set, so the loop serves reads and writes alike.
    info.mInputTime.mSampleTime = info.mOutputTime.mSampleTime = time;
    table.DoIOOperation(driver, kDevice, stream, 1, operation, frames, &info, buffer.data(), nullptr);
    benchmark::DoNotOptimize(buffer.data());
    // The extra half frame shifts each start: with 512 frames they run 0, 512.5, 1025, 1537.5.
    // Steps of exactly 512 would stay on multiples of 512.
    time += frames + 0.5;
  }
  per_frame(state, frames);
}

void BM_DoIOOperation_Write(benchmark::State& state) {
  run_io(state, kOutputStream, kAudioServerPlugInIOOperationWriteMix);
}
void BM_DoIOOperation_Read(benchmark::State& state) {
  run_io(state, kInputStream, kAudioServerPlugInIOOperationReadInput);
}

void BM_Memcpy(benchmark::State& state) {
  const auto frames = static_cast<size_t>(state.range(0));
  std::vector<Float32> from(2 * frames, 0.25f), to(2 * frames);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), frames * 8);
    // Nothing reads the copy, so these two calls keep the compiler from removing it.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  per_frame(state, static_cast<int64_t>(frames));
}

void BM_PropertyGet_NominalSampleRate(benchmark::State& state) {
  const auto& table = host().table();
  const AudioServerPlugInDriverRef driver = host().driver();
  const AudioObjectPropertyAddress address = {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
  Float64 rate = 0;
  UInt32 size = 0;
  for (auto _ : state) {
    table.GetPropertyData(driver, kDevice, 0, &address, 0, nullptr, sizeof rate, &size, &rate);
    benchmark::DoNotOptimize(rate);
  }
}

// Two sizes help separate the fixed cost of a call from the cost per frame.
BENCHMARK(BM_DoIOOperation_Write)->Arg(512)->Arg(4096);
BENCHMARK(BM_DoIOOperation_Read)->Arg(512)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(512)->Arg(4096);
BENCHMARK(BM_PropertyGet_NominalSampleRate);

}  // namespace

BENCHMARK_MAIN();
