// The capture path on PipeWire. For each camera format (BGRA, YUY2, MJPEG) and size:
//   BM_CameraToRegion   the shipped kavren_cam capturing a test camera that drives itself at
//                       30 frames/s on a private PipeWire, for a few seconds: frames per second
//                       published into the region, frames the camera sent but the tool did not
//                       publish, and the tool's CPU time per published frame (from /proc);
//   BM_Conversion       the conversion call alone on one frame of that format;
//   BM_Memcpy           a memcpy of the BGRA frame (what publishing into the region costs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "frame_converter.h"
#include "frame_region.h"
#include "pipewire_instance.h"
#include "process.h"
#include "test_pictures.h"

namespace pw = kavren::capture::pipewire;
using kavren::test::ChildProcess;

namespace {

constexpr const char* kFormats[] = {"bgra", "yuy2", "mjpeg"};
constexpr pw::PixelKind kKinds[] = {pw::PixelKind::kBGRA, pw::PixelKind::kYUY2, pw::PixelKind::kMJPEG};
constexpr auto kWindow = std::chrono::seconds(4);

// User plus system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

void BM_CameraToRegion(benchmark::State& state) {
  const char* format = kFormats[state.range(0)];
  const auto w = std::to_string(state.range(1)), h = std::to_string(state.range(2));
  kavren::test::PipeWireInstance server;
  if (!server.ok()) return state.SkipWithError(server.error().c_str());
  std::string error;
  const std::string name = "/kavren-bench-pw-" + std::to_string(getpid());
  auto region = kavren::host::FrameRegion::create(name, 30, error);
  if (!region) return state.SkipWithError(error.c_str());
  struct Remove {
    kavren::host::FrameRegion& region;
    ~Remove() { region.remove(); }
  } remove_at_end{*region};
  auto camera = ChildProcess::start({KAVREN_TEST_CAMERA_PATH, "benchcam", "Bench", format, w, h, "30"});
  for (auto _ : state) {
    if (!kavren::test::eventually([] {
          auto listed = kavren::test::run_process({KAVREN_CAM_PATH, "list"});
          return listed.out.find("benchcam") != std::string::npos;
        })) {
      return state.SkipWithError("the camera did not appear");
    }
    auto tool = ChildProcess::start({KAVREN_CAM_PATH, "capture", name, "benchcam", w, h, "30"});
    if (!kavren::test::eventually([&] { return region->status().frames > 0; })) {
      return state.SkipWithError(("no frames: " + tool->err()).c_str());
    }
    const uint32_t frames0 = region->status().frames;
    const double cpu0 = cpu_seconds(tool->pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const uint32_t frames1 = region->status().frames;
    const double cpu1 = cpu_seconds(tool->pid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    region->request_stop();
    tool->wait();
    const uint32_t published = region->status().frames;
    camera->signal(SIGTERM);
    camera->wait();
    const unsigned long long sent = std::stoull(camera->out().substr(camera->out().rfind("sent ") + 5));
    state.counters["fps"] = double(frames1 - frames0) / seconds;
    state.counters["cpu_ms_per_frame"] = 1000 * (cpu1 - cpu0) / double(frames1 - frames0);
    state.counters["not_published"] = double(sent) - double(published);
  }
  state.SetLabel(std::string(format) + " " + w + "x" + h);
}

void BM_Conversion(benchmark::State& state) {
  const int32_t w = int32_t(state.range(1)), h = int32_t(state.range(2));
  const auto picture = kavren::test::bars_picture(kFormats[state.range(0)], w, h);
  const pw::CameraFrame frame{kKinds[state.range(0)], w, h, {{picture.bytes.data(), picture.bytes.size(), picture.stride}}, 1};
  std::vector<uint8_t> bgra(size_t(w) * h * 4), scratch;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pw::convert_frame(frame, bgra.data(), w * 4, scratch));
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(kFormats[state.range(0)]) + " " + std::to_string(w) + "x" + std::to_string(h));
}

void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = size_t(state.range(1) * state.range(2) * 4);
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(state.range(1)) + "x" + std::to_string(state.range(2)));
}

void formats_and_sizes(benchmark::internal::Benchmark* b) {
  for (int64_t f = 0; f < 3; ++f) {
    for (auto [w, h] : {std::pair{640, 480}, {1280, 720}, {1920, 1080}}) b->Args({f, w, h});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CameraToRegion)->Apply(formats_and_sizes)->Iterations(1);
BENCHMARK(BM_Conversion)->Apply(formats_and_sizes);
BENCHMARK(BM_Memcpy)->Args({0, 640, 480})->Args({0, 1280, 720})->Args({0, 1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
