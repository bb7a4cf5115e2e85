// What kavren_publish puts on the camera, seen by kavren_view on a private PipeWire: a clip of each
// pixel format through standard input, frame by frame, ending cleanly or inside a frame; and PNG
// and JPEG stills in landscape and portrait, a portrait photo stored sideways with its EXIF
// orientation included. Pictures are compared pixel for pixel, or within the known rounding of
// YUV and JPEG, on the PNG the viewer saves.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <filesystem>
#include <sstream>

#include "child_process.h"
#include "eventually.h"
#include "picture_files.h"
#include "pipewire_instance.h"
#include "process.h"

namespace kavren::test {
namespace {

size_t count_lines(const std::string& text, const std::string& start) {
  size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) n += line.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

// kavren_view asking for one size and following the camera to another: the camera offers the sizes
// of its last picture's orientation until the next picture arrives, and a viewer that took only its
// own size would meet a camera still turned the other way, fail to link and never be linked again
// (the session manager gives up on a link after a few tries). Each snapshot is the next frame it
// receives, saved as PNG.
class Viewer {
 public:
  Viewer(const std::string& dir, int w, int h) : png_(dir + "/view-" + std::to_string(w) + "x" + std::to_string(h) + ".png") {
    process_ = ChildProcess::start({KAVREN_VIEW_PATH, "--size", std::to_string(w) + "x" + std::to_string(h), "--follow", "--png", png_});
  }

  // The next frame the viewer receives; false when none comes.
  bool snapshot(std::vector<uint8_t>& pixels, int& w, int& h) {
    // The viewer saves its first frame by itself; until then it may not yet handle the signal.
    const size_t saved = count_lines(process_->out(), "png ");
    if (saved > 0) process_->signal(SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count_lines(process_->out(), "png ") == saved) {
      if (std::chrono::steady_clock::now() > deadline || !process_->running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return read_png(png_, pixels, w, h);
  }

  // Until a snapshot shows the picture within `tolerance` per byte.
  bool sees(const BlockPicture& want, int tolerance) {
    last_difference_ = -1;
    return eventually([&] {
      std::vector<uint8_t> got;
      int w = 0, h = 0;
      if (!snapshot(got, w, h)) return false;
      last_difference_ = want.difference(got, w, h);
      return last_difference_ <= tolerance;
    });
  }
  std::string report() const {
    return "last difference " + std::to_string(last_difference_) + "\n" + process_->out() + process_->err();
  }

 private:
  std::string png_;
  std::unique_ptr<ChildProcess> process_;
  int last_difference_ = -1;
};

// A clip's writer: sends its current frame to kavren_publish's input ten times a second, as a
// clip of still scenes, so that the camera keeps showing it however long the viewer takes.
class ClipWriter {
 public:
  explicit ClipWriter(ChildProcess& publish) : publish_(publish) {}
  ~ClipWriter() { stop(); }
  void show(std::string frame) {
    stop();
    running_ = true;
    thread_ = std::thread([this, frame = std::move(frame)] {
      while (running_ && publish_.write_input(frame)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  ChildProcess& publish_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// The placeholder is one colour all over.
bool uniform(const std::vector<uint8_t>& bgra) {
  for (size_t i = 4; i < bgra.size(); ++i) {
    if (bgra[i] != bgra[i % 4]) return false;
  }
  return true;
}

class PublishCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pipewire_.ok()) << pipewire_.error();
    dir_ = pipewire_.root();
    extension_ = ChildProcess::start({KAVREN_EXTENSION_PATH});
  }

  std::unique_ptr<ChildProcess> publish(std::vector<std::string> args, const std::string& region, bool piped = false) {
    args.insert(args.begin(), KAVREN_PUBLISH_PATH);
    args.insert(args.end(), {"--name", region});
    return ChildProcess::start(args, {}, piped);
  }

  // Stopped (or ended) with `exit_code`, and nothing of it left.
  void ends_cleanly(ChildProcess& p, const std::string& region, int exit_code) {
    ASSERT_TRUE(p.wait()) << p.err();
    EXPECT_EQ(p.exit_code(), exit_code) << p.out() << p.err();
    EXPECT_EQ(processes_with_argument(region).size(), 0u);
    EXPECT_FALSE(shm_exists(region));
  }

  PipeWireInstance pipewire_;
  std::string dir_;
  std::unique_ptr<ChildProcess> extension_;
};

// Every format: two scenes, each on the camera once written; the end of the input stops the tool.
TEST_F(PublishCamera, AClipOfEachPixelFormatThroughStandardInput) {
  Viewer viewer(dir_, 1280, 720);
  int salt = 1;
  for (const std::string format : {"bgra", "rgba", "rgb24", "yuv420p", "nv12", "yuyv422"}) {
    SCOPED_TRACE(format);
    const int tolerance = format == "yuv420p" || format == "nv12" || format == "yuyv422" ? kYuvTolerance : 0;
    const std::string region = unique_shm_name("publish-clip");
    const ShmCleanup cleanup(region);
    auto p = publish({"--input", "-", "--pixel-format", format, "--size", "1280x720"}, region, true);
    ClipWriter writer(*p);
    for (int scene = 0; scene < 2; ++scene) {
      const BlockPicture picture(1280, 720, salt++);
      writer.show(raw_frame(format, picture.pixels, 1280, 720));
      EXPECT_TRUE(viewer.sees(picture, tolerance)) << viewer.report() << p->out() << p->err();
    }
    writer.stop();
    p->close_input();
    ends_cleanly(*p, region, 0);
    EXPECT_NE(p->out().find("end of input after "), std::string::npos) << p->out();
  }
}

// Part of a frame at the end is an error, and nothing of it reaches the camera: until its
// placeholder, the camera shows the last whole frame.
TEST_F(PublishCamera, AShortLastFrameIsNeverShown) {
  Viewer viewer(dir_, 1280, 720);
  const std::string region = unique_shm_name("publish-short");
  const ShmCleanup cleanup(region);
  auto p = publish({"--input", "-", "--size", "1280x720"}, region, true);
  const BlockPicture whole(1280, 720, 7), cut(1280, 720, 8);
  ClipWriter writer(*p);
  writer.show(raw_frame("bgra", whole.pixels, 1280, 720));
  ASSERT_TRUE(viewer.sees(whole, 0)) << viewer.report() << p->out() << p->err();
  writer.stop();
  ASSERT_TRUE(p->write_input(raw_frame("bgra", cut.pixels, 1280, 720).substr(0, 1280 * 4 * 700)));
  p->close_input();
  ends_cleanly(*p, region, 6);
  EXPECT_NE(p->err().find(" of its 3686400 bytes; nothing published from it\n"), std::string::npos) << p->err();
  EXPECT_NE(p->err().find(": 3584000 of its"), std::string::npos) << p->err();
  for (int i = 0; i < 5; ++i) {
    std::vector<uint8_t> got;
    int w = 0, h = 0;
    ASSERT_TRUE(viewer.snapshot(got, w, h)) << viewer.report();
    EXPECT_TRUE(whole.difference(got, w, h) == 0 || uniform(got)) << "a picture neither whole nor the placeholder";
  }
}

// Stills as the files hold them; a photo stored landscape with orientation 6 (turn a quarter
// clockwise) is a portrait camera.
TEST_F(PublishCamera, StillPicturesInLandscapeAndPortrait) {
  const BlockPicture landscape(1280, 720, 20), portrait(720, 1280, 21);
  BlockPicture sideways(1280, 720);  // the portrait picture as a camera stores it: a quarter anticlockwise
  libyuv::ARGBRotate(portrait.pixels.data(), 720 * 4, sideways.pixels.data(), 1280 * 4, 720, 1280, libyuv::kRotate270);
  struct Case {
    const char* file;
    const BlockPicture* shown;
    int tolerance;
  } cases[] = {{"landscape.png", &landscape, 0},
               {"portrait.png", &portrait, 0},
               {"landscape.jpg", &landscape, kJpegTolerance},
               {"portrait.jpg", &portrait, kJpegTolerance}};
  ASSERT_TRUE(write_png(dir_ + "/landscape.png", landscape.pixels, 1280, 720));
  ASSERT_TRUE(write_png(dir_ + "/portrait.png", portrait.pixels, 720, 1280));
  ASSERT_TRUE(write_jpeg(dir_ + "/landscape.jpg", landscape.pixels, 1280, 720, 0));
  ASSERT_TRUE(write_jpeg(dir_ + "/portrait.jpg", sideways.pixels, 1280, 720, 6));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Viewer viewer(dir_, c.shown->width, c.shown->height);
    const std::string region = unique_shm_name("publish-still");
    const ShmCleanup cleanup(region);
    auto p = publish({"--image", dir_ + "/" + c.file}, region);
    EXPECT_TRUE(viewer.sees(*c.shown, c.tolerance)) << viewer.report() << p->out() << p->err();
    p->signal(SIGINT);
    ends_cleanly(*p, region, 0);
  }
}

}  // namespace
}  // namespace kavren::test
