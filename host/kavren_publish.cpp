// kavren_publish: a host application in miniature. It creates a region, starts `kavren_cam feed`
// on it and publishes pictures until SIGINT or SIGTERM: by default a test picture (colour bars with
// a moving block, every frame stamped with its number and publish time) at a steady rate; with
// --input the raw frames of a file or of standard input, each as soon as it is whole, until the
// input ends; with --image a PNG or JPEG still. Then it sets the stop request, waits for the tool
// and removes the region. It prints the tool's state, message and frame count whenever they
// change, and once a second. Usage and exit codes: publish/options.h.
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "frame_reader.h"
#include "frame_region.h"
#include "frame_stamp.h"
#include "options.h"
#include "raw_video.h"
#include "still_picture.h"
#include "tool_process.h"

using namespace kavren::publish;
using kavren::host::FrameRegion;
using kavren::host::ToolProcess;

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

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

// The region and the tool feeding the camera from it.
class Feed {
 public:
  bool start(const Options& o) {
    std::string error;
    region_ = o.name.empty() ? FrameRegion::create_fresh("/kavren-publish", o.fps, error)
                             : FrameRegion::create(o.name, o.fps, error);
    if (region_) tool_ = ToolProcess::start(o.cam, {"feed", region_->name()}, error);
    if (!tool_) {
      std::fprintf(stderr, "kavren_publish: %s\n", error.c_str());
      if (region_) region_->remove();
      return false;
    }
    // A first frame published before the tool looked at the region would never reach the camera:
    // a clip's writer may send it and then nothing for a while. A tool that ended shows at the
    // first publish.
    tool_->wait_until_alive(*region_, 5.0);
    return true;
  }

  const std::string& region_name() const { return region_->name(); }

  // Publishes one frame and shows the tool's status; false once the tool has ended.
  bool publish(const uint8_t* pixels, int32_t w, int32_t h) {
    region_->publish(pixels, w, h, size_t(w) * 4);
    const uint64_t now = kavren::host::monotonic_now_ns();
    const bool second = now - last_print_ns_ >= 1'000'000'000;
    print_status(second);
    if (second) last_print_ns_ = now;
    if (tool_->running()) return true;
    std::fprintf(stderr, "kavren_publish: kavren_cam ended (exit code %d)\n", tool_->exit_code());
    return false;
  }

  // Stops the tool (unless it already ended), removes the region; kExitTool when the tool did not
  // end well, else `code`.
  int finish(int code) {
    const bool ended_early = !tool_->running();
    const int tool_exit = ended_early ? tool_->exit_code() : tool_->stop(*region_);
    if (tool_exit == 128 + SIGKILL) std::fputs("kavren_publish: kavren_cam did not stop; killed\n", stderr);
    print_status(true);
    std::printf("stopped; kavren_cam exited with %d\n", tool_exit);
    region_->remove();
    return ended_early || tool_exit != 0 ? kExitTool : code;
  }

 private:
  void print_status(bool force) {
    const kavren::host::ToolStatus now = region_->status();
    if (!force && now.state == last_.state && now.message == last_.message) return;
    std::printf("tool: state %d \"%s\", %u frames\n", now.state, now.message.c_str(), now.frames);
    std::fflush(stdout);
    last_ = now;
  }

  std::unique_ptr<FrameRegion> region_;
  std::unique_ptr<ToolProcess> tool_;
  kavren::host::ToolStatus last_{-1, "", 0, 0};
  uint64_t last_print_ns_ = 0;
};

// Sleeps until the next tick of a steady rate.
class Pace {
 public:
  explicit Pace(int fps) : period_ns_(1'000'000'000 / fps) { clock_gettime(CLOCK_MONOTONIC, &next_); }
  void wait() {
    next_.tv_nsec += period_ns_;
    while (next_.tv_nsec >= 1'000'000'000) {
      next_.tv_nsec -= 1'000'000'000;
      ++next_.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_, nullptr) == EINTR && !g_stop) {
    }
  }

 private:
  int64_t period_ns_;
  timespec next_{};
};

// The test picture or a still, at --fps until stopped or --seconds have passed.
int publish_steadily(Feed& feed, const Options& o, std::vector<uint8_t>& picture, int32_t w, int32_t h,
                     const std::function<void(uint32_t)>& before_each) {
  Pace pace(o.fps);
  const int64_t frames_limit = o.seconds > 0 ? int64_t(o.seconds * o.fps) : -1;
  for (uint32_t frame = 0; !g_stop && (frames_limit < 0 || frame < frames_limit); ++frame) {
    before_each(frame);
    if (!feed.publish(picture.data(), w, h)) return feed.finish(kExitTool);
    pace.wait();
  }
  return feed.finish(kExitOk);
}

int publish_bars(Feed& feed, const Options& o) {
  std::vector<uint8_t> picture = colour_bars(o.width, o.height);
  MovingBlock block(&picture, o.width, o.height);
  return publish_steadily(feed, o, picture, o.width, o.height, [&](uint32_t frame) {
    block.draw(frame, o.fps);
    kavren::host::write_frame_stamp(picture.data(), o.width, {frame, kavren::host::monotonic_now_ns()});
  });
}

// Raw frames, each published as soon as it is whole: a pipe's writer sets the pace, a regular file
// (which has none) is read at --fps.
int publish_input(Feed& feed, const Options& o, int fd, bool regular_file) {
  const size_t frame_bytes = raw_frame_bytes(o.format, o.width, o.height);
  std::vector<uint8_t> raw(frame_bytes);
  std::vector<uint8_t> bgra(o.format == RawFormat::kBGRA ? 0 : size_t(o.width) * size_t(o.height) * 4);
  FrameReader reader(fd, frame_bytes, o.loop, [] { return g_stop != 0; });
  Pace pace(o.fps);
  for (;;) {
    switch (reader.read(raw.data())) {
      case FrameReader::Result::kFrame: break;
      case FrameReader::Result::kEnd:
        std::printf("end of input after %llu frames\n", static_cast<unsigned long long>(reader.frames()));
        return feed.finish(kExitOk);
      case FrameReader::Result::kInterrupted: return feed.finish(kExitOk);
      case FrameReader::Result::kShortFrame:
        std::fprintf(stderr,
                     "kavren_publish: the input ended inside frame %llu: %zu of its %zu bytes; nothing published "
                     "from it\n",
                     static_cast<unsigned long long>(reader.frames() + 1), reader.partial_bytes(), frame_bytes);
        return feed.finish(kExitShortFrame);
      case FrameReader::Result::kError:
        std::fprintf(stderr, "kavren_publish: %s\n", reader.error().c_str());
        return feed.finish(kExitInput);
    }
    const uint8_t* pixels = raw.data();
    if (!bgra.empty()) {
      raw_frame_to_bgra(o.format, raw.data(), o.width, o.height, bgra.data(), o.width * 4);
      pixels = bgra.data();
    }
    if (!feed.publish(pixels, o.width, o.height)) return feed.finish(kExitTool);
    if (regular_file) pace.wait();
  }
}

// Opens --input before anything is started: kExitOk with `fd` set, else the exit code after the
// message.
int open_input(const Options& o, int* fd, bool* regular_file) {
  *fd = o.path == "-" ? STDIN_FILENO : open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) {
    std::fprintf(stderr, "kavren_publish: %s: %s\n", o.path.c_str(), std::strerror(errno));
    return kExitInput;
  }
  struct stat st {};
  *regular_file = fstat(*fd, &st) == 0 && S_ISREG(st.st_mode);
  if (o.loop && !*regular_file) {
    std::fprintf(stderr, "kavren_publish: --loop needs a regular file; %s is not one\n",
                 o.path == "-" ? "standard input" : o.path.c_str());
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Parsed parsed = parse_options(argc, argv);
  if (!parsed.options) return parsed.exit_code;
  Options& o = *parsed.options;

  // Everything the user gave is checked before the region and the tool exist.
  int input_fd = -1;
  bool regular_file = false;
  StillPicture still;
  if (o.source == Source::kInput) {
    if (const int code = open_input(o, &input_fd, &regular_file); code != kExitOk) return code;
  }
  if (o.source == Source::kImage) {
    still = load_still_picture(o.path);
    if (!still.error.empty()) {
      std::fprintf(stderr, "kavren_publish: %s\n", still.error.c_str());
      return still.unreadable ? kExitInput : kExitPicture;
    }
    o.width = still.picture.width;
    o.height = still.picture.height;
  }
  if (o.cam.empty()) o.cam = find_cam();
  if (o.cam.empty()) {
    std::fputs("kavren_publish: kavren_cam not found next to this program; give --cam PATH\n", stderr);
    return kExitUsage;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: a blocked read of the input returns to look at g_stop
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  Feed feed;
  if (!feed.start(o)) return kExitTool;
  std::string what = o.source == Source::kBars ? "the test picture" : o.path == "-" ? "standard input" : o.path;
  if (o.source == Source::kInput) what += std::string(", ") + raw_format_name(o.format) + " frames";
  std::printf("publishing %s (%dx%d) at %d frames/s in %s to %s feed\n", what.c_str(), o.width, o.height, o.fps,
              feed.region_name().c_str(), o.cam.c_str());
  if (!still.note.empty()) std::printf("the picture was %s\n", still.note.c_str());
  std::fflush(stdout);

  switch (o.source) {
    case Source::kBars: return publish_bars(feed, o);
    case Source::kImage: return publish_steadily(feed, o, still.picture.pixels, o.width, o.height, [](uint32_t) {});
    case Source::kInput: return publish_input(feed, o, input_fd, regular_file);
  }
  return kExitOk;
}
