/*
 * Publishes a stamped picture into a fresh region once per frame period and keeps a feed tool
 * running on it. The region is made first because the tool gets its name as an argument. Each pass
 * stamps, publishes, replaces a tool that has ended and sleeps, until a signal sets g_stop.
 */
#include "bench_host.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "frame_region.h"
#include "frame_stamp.h"
#include "tool_process.h"

namespace kavren::bench {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void say(const char* format, auto... args) {
  std::printf(format, args...);
  std::fflush(stdout);
}

std::unique_ptr<host::ToolProcess> start_tool(const HostOptions& o, const host::FrameRegion& region) {
  std::string error;
  auto tool = host::ToolProcess::start(o.cam, {"feed", region.name()}, error);
  if (tool) {
    say("tool started %llu\n", static_cast<unsigned long long>(host::monotonic_now_ns()));
  } else {
    say("tool failed %s\n", error.c_str());
  }
  return tool;
}

}  // namespace

int run_host(const HostOptions& o) {
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::string error;
  auto region = host::FrameRegion::create_fresh(o.prefix, o.fps, error);
  if (!region) {
    say("region failed %s\n", error.c_str());
    return 1;
  }
  say("region %s\n", region->name().c_str());
  auto tool = start_tool(o, *region);
  std::vector<uint8_t> picture(size_t(o.width) * size_t(o.height) * 4);
  // The i / 4099 term shifts the pattern by one every 4099 bytes, so it does not simply repeat
  // every 256 bytes.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 7 + i / 4099);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / o.fps);
  auto next = std::chrono::steady_clock::now();
  for (uint32_t n = 0; !g_stop; ++n) {
    host::write_frame_stamp(picture.data(), o.width, {n, host::monotonic_now_ns()});
    region->publish(picture.data(), o.width, o.height, size_t(o.width) * 4);
    if (tool && !tool->running()) {
      say("tool ended %d\n", tool->exit_code());
      tool = start_tool(o, *region);
    }
    // Advancing from the planned time, not from now, keeps one late frame from delaying those
    // after it.
    next += period;
    std::this_thread::sleep_until(next);
  }
  // The tool is stopped while its region still exists; -1 stands for no tool.
  const int code = tool ? tool->stop(*region) : -1;
  say("tool ended %d\n", code);
  region->remove();
  return 0;
}

}  // namespace kavren::bench
