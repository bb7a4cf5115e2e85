// kavren_demo_host: a host application of our own, doing what a host of the virtual camera does,
// in its order. It activates the camera extension through libkavren_sysext; creates a region and
// starts `kavren_cam feed`; publishes an animated picture in landscape, then in portrait; pauses
// (the camera shows its placeholder); then captures a real camera with `kavren_cam capture` into
// a second region and publishes each captured frame, processed, to the virtual camera. Every
// child is stopped with the region's stop bit and waited for, also on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "activation.h"
#include "camera_choice.h"
#include "drawing.h"
#include "frame_stamp.h"
#include "options.h"
#include "status_line.h"
#include "tool_process.h"

using namespace kavren;
using namespace kavren::demo;
using host::ToolProcess;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> g_interrupted{false};

// How long a phase may take to reach what it shows (the feed connecting, a camera starting).
constexpr double kSettleLimitSeconds = 30;
// The camera shows its placeholder once no picture has arrived for 2 s.
constexpr double kPlaceholderSeconds = 2.5;

void on_signal(int) { g_interrupted = true; }

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string region_prefix(const char* role) { return "/kavren-demo-" + std::string(role); }

// Everything a running phase touches.
struct Session {
  Options options;
  StatusLine status{stdout};
  std::unique_ptr<host::FrameRegion> feed_region;
  std::unique_ptr<ToolProcess> feed_tool;
  std::unique_ptr<host::FrameRegion> capture_region;
  std::unique_ptr<ToolProcess> capture_tool;
  uint64_t frame = 0;
};

// Tells whoever watches the events file (the demo script takes its snapshots then) that the
// phase has settled.
void announce(const Session& s, const std::string& phase) {
  if (s.options.events.empty()) return;
  std::ofstream(s.options.events, std::ios::app) << phase << "\n";
}

void say(Session& s, const std::string& line) {
  s.status.finish();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs one phase: `step` is called at the feed rate and the status line follows. The phase is
// announced once `settled` holds, and goes on for `seconds` after that.
template <typename Step, typename Settled>
bool run_phase(Session& s, const std::string& phase, double seconds, Step step, Settled settled) {
  say(s, "phase " + phase);
  const auto start = Clock::now();
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / s.options.fps);
  auto next = start;
  std::optional<Clock::time_point> settled_at;
  while (!g_interrupted && (!settled_at || Clock::now() - *settled_at < std::chrono::duration<double>(seconds))) {
    step();
    s.status.show(phase, "feed", s.feed_region.get(), "capture", s.capture_region.get());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!settled_at && settled(elapsed)) {
      settled_at = Clock::now();
      announce(s, phase);
    }
    if (!s.feed_tool->running()) {
      say(s, "kavren_cam feed ended with exit code " + std::to_string(s.feed_tool->exit_code()));
      return false;
    }
    if (elapsed > seconds + kSettleLimitSeconds) {
      say(s, "phase " + phase + " did not settle within " + std::to_string(static_cast<int>(kSettleLimitSeconds)) + " s");
      return false;
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  return !g_interrupted;
}

// The publish stamp lets a viewer tell the frame and its latency.
void stamp_and_publish(Session& s, const Picture& p) {
  host::write_frame_stamp(p.pixels, p.width, {static_cast<uint32_t>(s.frame++), host::monotonic_now_ns()});
  s.feed_region->publish(p.pixels, p.width, p.height, p.bytes_per_row);
}

void publish_test_picture(Session& s, int w, int h, std::vector<uint8_t>& pixels) {
  pixels.resize(static_cast<size_t>(w) * h * 4);
  const Picture p{pixels.data(), w, h, static_cast<size_t>(w) * 4};
  const double now = wall_seconds();
  draw_test_picture(p, s.frame, now);
  stamp_and_publish(s, p);
}

// The processed camera: every new captured frame, with the effect drawn on it, goes to the camera.
void publish_processed(Session& s, std::vector<uint8_t>& pixels) {
  const auto polled = s.capture_region->poll();
  if (!polled || !polled->valid) return;
  const size_t row = static_cast<size_t>(polled->width) * 4;
  pixels.resize(row * polled->height);
  if (!s.capture_region->copy(*polled, pixels.data(), row)) return;  // torn: the next one comes
  const Picture p{pixels.data(), polled->width, polled->height, row};
  apply_camera_effect(p, s.frame);
  stamp_and_publish(s, p);
}

bool start_feed(Session& s) {
  std::string error;
  s.feed_region = host::FrameRegion::create_fresh(region_prefix("feed"), s.options.fps, error);
  if (s.feed_region) s.feed_tool = ToolProcess::start(s.options.cam, {"feed", s.feed_region->name()}, error);
  if (!s.feed_tool) {
    say(s, "cannot start the feed: " + error);
    return false;
  }
  say(s, "kavren_cam feed started on " + s.feed_region->name());
  return true;
}

bool start_capture(Session& s) {
  const CameraChoice camera = choose_camera(s.options.cam, s.options.camera_id, s.options.camera_name);
  if (camera.id.empty()) {
    say(s, "no camera to capture: " + camera.error);
    return false;
  }
  std::string error;
  s.capture_region = host::FrameRegion::create_fresh(region_prefix("capture"), s.options.fps, error);
  if (s.capture_region)
    s.capture_tool = ToolProcess::start(
        s.options.cam, {"capture", s.capture_region->name(), camera.id, "1280", "720", std::to_string(s.options.fps)}, error);
  if (!s.capture_tool) {
    say(s, "cannot start the capture: " + error);
    return false;
  }
  say(s, "kavren_cam capture started on " + s.capture_region->name() + " for " + camera.name + " (" + camera.id + ")");
  return true;
}

// Stops a tool with the stop bit, waits for it and removes its region.
void stop_tool(Session& s, const char* name, std::unique_ptr<ToolProcess>& tool, std::unique_ptr<host::FrameRegion>& region) {
  if (tool) {
    const auto last = region->status();
    const int code = tool->stop(*region);
    say(s, std::string("kavren_cam ") + name + " stopped with exit code " + std::to_string(code) + " (last state " +
               std::to_string(last.state) + " \"" + last.message + "\", " + std::to_string(last.frames) + " frames)");
  }
  if (region) region->remove();
  tool.reset();
  region.reset();
}

bool run_phases(Session& s) {
  std::vector<uint8_t> pixels;
  const Options& o = s.options;
  if (!start_feed(s)) return false;
  // A picture phase has settled once the tool feeds the camera and the format had a moment to
  // follow the picture.
  auto feeding = [&](double elapsed) { return elapsed >= 1.0 && s.feed_region->status().state == shm::kStateRunning; };
  bool ok = run_phase(s, "landscape", o.landscape, [&] { publish_test_picture(s, o.width, o.height, pixels); }, feeding) &&
            run_phase(s, "portrait", o.portrait, [&] { publish_test_picture(s, o.height, o.width, pixels); }, feeding) &&
            run_phase(s, "pause", o.pause, [] {}, [](double elapsed) { return elapsed >= kPlaceholderSeconds; });
  if (ok && o.processed > 0) {
    auto capturing = [&](double elapsed) { return feeding(elapsed) && s.capture_region->status().frames > 0; };
    ok = start_capture(s) && run_phase(s, "processed", o.processed, [&] { publish_processed(s, pixels); }, capturing);
    if (s.capture_tool && !s.capture_tool->running()) ok = false;
  }
  stop_tool(s, "capture", s.capture_tool, s.capture_region);
  stop_tool(s, "feed", s.feed_tool, s.feed_region);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) return 2;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);

  Session s;
  s.options = *options;
  say(s, "activating " + s.options.extension);
  const ActivationResult activation = activate_extension(s.options.sysext, s.options.extension, 30.0);
  if (!activation.active()) {
    say(s, "the camera extension is not active: state " + std::to_string(activation.state) + " \"" +
               activation.message + "\"");
    return 1;
  }
  say(s, "camera extension " + activation.message);
  const bool ok = run_phases(s);
  say(s, g_interrupted ? "interrupted" : ok ? "done" : "failed");
  return ok ? 0 : 1;
}
