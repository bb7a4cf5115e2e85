// kavren_publish: a host application in miniature. It creates a region, starts `kavren_cam feed`
// on it and publishes a test picture (colour bars with a moving block, every frame stamped with its
// number and publish time) at a steady rate until SIGINT or SIGTERM; then it sets the stop request,
// waits for the tool and removes the region. It prints the tool's state, message and frame count
// whenever they change, and once a second.
//
//   kavren_publish [--size WxH] [--portrait] [--fps N] [--cam PATH] [--name NAME] [--seconds S]
#include <linux/limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frame_region.h"
#include "frame_stamp.h"
#include "tool_process.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Options {
  int width = 1280;
  int height = 720;
  bool portrait = false;
  int fps = 30;
  double seconds = 0;  // 0: until stopped
  std::string cam;
  std::string name;
};

int usage() {
  std::fputs("usage: kavren_publish [--size WxH] [--portrait] [--fps N] [--cam PATH] [--name NAME] [--seconds S]\n",
             stderr);
  return 2;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--portrait") {
      o->portrait = true;
    } else if (arg == "--size" && has_value) {
      if (std::sscanf(argv[++i], "%dx%d", &o->width, &o->height) != 2) return false;
    } else if (arg == "--fps" && has_value) {
      o->fps = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && has_value) {
      o->seconds = std::atof(argv[++i]);
    } else if (arg == "--cam" && has_value) {
      o->cam = argv[++i];
    } else if (arg == "--name" && has_value) {
      o->name = argv[++i];
    } else {
      return false;
    }
  }
  if (o->portrait && o->width > o->height) std::swap(o->width, o->height);
  const bool size_ok = o->width >= kavren::host::kStampPixels && o->height >= 1 &&
                       int64_t(o->width) * o->height <= kavren::shm::kMaxPixels;
  return size_ok && o->fps >= 1 && o->fps <= 240 && o->seconds >= 0;
}

std::string directory_of_self() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string p(path);
  return p.substr(0, p.rfind('/'));
}

// kavren_cam next to this program (installed together), or in the build tree's cam_tool folder.
std::string find_cam() {
  const std::string here = directory_of_self();
  for (const std::string& candidate : {here + "/kavren_cam", here + "/../cam_tool/kavren_cam"}) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Colour bars, each pixel B, G, R, A.
std::vector<uint8_t> colour_bars(int w, int h) {
  static constexpr uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                          {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {16, 16, 16}};
  std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* c = kBars[size_t(x) * 8 / size_t(w)];
      uint8_t* px = &p[(size_t(y) * size_t(w) + size_t(x)) * 4];
      px[0] = c[0];
      px[1] = c[1];
      px[2] = c[2];
      px[3] = 255;
    }
  }
  return p;
}

// A block that crosses the picture once every two seconds, drawn over what lay beneath it.
class MovingBlock {
 public:
  MovingBlock(std::vector<uint8_t>* picture, int w, int h) : p_(*picture), base_(*picture), w_(w), h_(h) {}
  void draw(uint32_t frame, int fps) {
    restore();
    const int side = std::max(1, std::min(w_, h_) / 8);
    x_ = int(int64_t(frame % uint32_t(2 * fps)) * (w_ - side) / std::max(1, 2 * fps - 1));
    y_ = (h_ - side) / 2;
    side_ = side;
    for (int y = y_; y < y_ + side_; ++y) std::memset(&p_[(size_t(y) * size_t(w_) + size_t(x_)) * 4], 0xE0, size_t(side_) * 4);
  }

 private:
  void restore() {
    for (int y = y_; y < y_ + side_; ++y) {
      const size_t at = (size_t(y) * size_t(w_) + size_t(x_)) * 4;
      std::memcpy(&p_[at], &base_[at], size_t(side_) * 4);
    }
  }
  std::vector<uint8_t>& p_;
  const std::vector<uint8_t> base_;
  int w_, h_;
  int x_ = 0, y_ = 0, side_ = 0;
};

void print_status(kavren::host::FrameRegion& region, bool force) {
  static kavren::host::ToolStatus last{-1, "", 0, 0};
  const kavren::host::ToolStatus now = region.status();
  if (!force && now.state == last.state && now.message == last.message) return;
  std::printf("tool: state %d \"%s\", %u frames\n", now.state, now.message.c_str(), now.frames);
  std::fflush(stdout);
  last = now;
}

timespec add_ns(timespec t, int64_t ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) return usage();
  if (o.cam.empty()) o.cam = find_cam();
  if (o.cam.empty()) {
    std::fputs("kavren_publish: kavren_cam not found next to this program; give --cam PATH\n", stderr);
    return 2;
  }
  std::string error;
  auto region = o.name.empty() ? kavren::host::FrameRegion::create_fresh("/kavren-publish", o.fps, error)
                               : kavren::host::FrameRegion::create(o.name, o.fps, error);
  if (!region) {
    std::fprintf(stderr, "kavren_publish: %s\n", error.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  auto tool = kavren::host::ToolProcess::start(o.cam, {"feed", region->name()}, error);
  if (!tool) {
    std::fprintf(stderr, "kavren_publish: %s\n", error.c_str());
    region->remove();
    return 1;
  }
  std::printf("publishing %dx%d at %d frames/s in %s to %s feed\n", o.width, o.height, o.fps, region->name().c_str(),
              o.cam.c_str());
  std::fflush(stdout);

  std::vector<uint8_t> picture = colour_bars(o.width, o.height);
  MovingBlock block(&picture, o.width, o.height);
  const int64_t period_ns = 1'000'000'000 / o.fps;
  const int64_t frames_limit = o.seconds > 0 ? int64_t(o.seconds * o.fps) : -1;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  int exit_code = 0;
  uint64_t last_print_ns = 0;
  for (uint32_t frame = 0; !g_stop && (frames_limit < 0 || frame < frames_limit); ++frame) {
    block.draw(frame, o.fps);
    kavren::host::write_frame_stamp(picture.data(), o.width, {frame, kavren::host::monotonic_now_ns()});
    region->publish(picture.data(), o.width, o.height, size_t(o.width) * 4);
    const uint64_t now = kavren::host::monotonic_now_ns();
    const bool second = now - last_print_ns >= 1'000'000'000;
    print_status(*region, second);
    if (second) last_print_ns = now;
    if (!tool->running()) {
      std::fprintf(stderr, "kavren_publish: kavren_cam ended (exit code %d)\n", tool->exit_code());
      region->remove();
      return 1;
    }
    next = add_ns(next, period_ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR && !g_stop) {
    }
  }
  const int tool_exit = tool->stop(*region);
  if (tool_exit == 128 + SIGKILL) std::fputs("kavren_publish: kavren_cam did not stop; killed\n", stderr);
  print_status(*region, true);
  std::printf("stopped; kavren_cam exited with %d\n", tool_exit);
  if (tool_exit != 0) exit_code = 1;
  region->remove();
  return exit_code;
}
