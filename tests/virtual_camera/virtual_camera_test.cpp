// The road of a frame across processes on a private PipeWire: a host (this test) publishes in a
// region, `kavren_cam feed` carries the frames to the camera extension, and `kavren_view` opens
// "KAVREN Camera" as any application would. Each program is the shipped one, in its own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "core_error.h"
#include "eventually.h"
#include "frame_region.h"
#include "pipewire_instance.h"
#include "process.h"
#include "process_usage.h"
#include "test_picture.h"
#include "viewer_output.h"

namespace kavren::test {
namespace {

// A picture whose rows all differ, so that a shifted or scaled copy does not hash the same.
std::vector<uint8_t> picture(int w, int h, uint8_t salt) {
  std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < p.size(); ++i) p[i] = (i % 4 == 3) ? 255 : uint8_t(i * 13 + i / 7919 + salt);
  return p;
}

// The host side: publishes the picture it holds about 30 times a second, as a host would.
class Host {
 public:
  explicit Host(const std::string& tag) {
    std::string error;
    region_ = host::FrameRegion::create(unique_shm_name(tag), 30, error);
    EXPECT_NE(region_, nullptr) << error;
  }
  ~Host() {
    stop_publishing();
    if (region_) region_->remove();
  }
  host::FrameRegion& region() { return *region_; }

  void publish(int w, int h, std::vector<uint8_t> pixels) {
    stop_publishing();
    running_ = true;
    thread_ = std::thread([this, w, h, pixels = std::move(pixels)] {
      while (running_) {
        region_->publish(pixels.data(), w, h, size_t(w) * 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
  }
  void stop_publishing() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<host::FrameRegion> region_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

bool has_line(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

class VirtualCameraTest : public ::testing::Test {
 public:  // also to the troubles of TheRoadComesBack
  void SetUp() override { ASSERT_TRUE(pipewire_.ok()) << pipewire_.error(); }

  std::unique_ptr<ChildProcess> start_extension() { return ChildProcess::start({KAVREN_EXTENSION_PATH}); }
  std::unique_ptr<ChildProcess> start_feed(Host& host) {
    return ChildProcess::start({KAVREN_CAM_PATH, "feed", host.region().name()});
  }
  std::unique_ptr<ChildProcess> start_viewer() { return ChildProcess::start({KAVREN_VIEW_PATH}); }
  // A viewer that asks for the picture's size: a viewer taking whatever is offered first could meet
  // the camera between two formats and keep the one it took (its pick), letterboxed. It reports
  // every frame's change of colour (--colours).
  std::unique_ptr<ChildProcess> start_viewer(int w, int h) {
    return ChildProcess::start(
        {KAVREN_VIEW_PATH, "--colours", "--size", std::to_string(w) + "x" + std::to_string(h)});
  }

  // Until a viewer reports a frame that hashes as the picture, at that size.
  bool viewer_sees(ChildProcess& viewer, int w, int h, const std::vector<uint8_t>& pixels) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const uint64_t want = hash_rows(pixels.data(), w, h, size_t(w) * 4);
    return eventually([&] {
      const std::vector<Stats> stats = all_stats(viewer.out());
      return !stats.empty() && stats.back().size == size && stats.back().hash == want;
    });
  }

  // Publishes a new 1280x720 picture and waits until the viewer reports it, pixel for pixel.
  bool publish_and_see(Host& host, ChildProcess& viewer, uint8_t salt) {
    const auto pixels = picture(1280, 720, salt);
    host.publish(1280, 720, pixels);
    return viewer_sees(viewer, 1280, 720, pixels);
  }

  // The whole road, up to a viewer that shows a first 1280x720 picture.
  struct Road {
    std::unique_ptr<ChildProcess> extension, feed, viewer;
  };
  void open_road(Host& host, uint8_t salt, Road* road) {
    road->extension = start_extension();
    road->feed = start_feed(host);
    ASSERT_TRUE(connected(host)) << road->feed->err();
    road->viewer = start_viewer(1280, 720);
    ASSERT_TRUE(publish_and_see(host, *road->viewer, salt)) << road->viewer->out() << road->extension->err();
  }

  bool connected(Host& host) {
    return eventually([&] {
      const auto status = host.region().status();
      return status.state == 2 && status.message == "connected to KAVREN Camera";
    });
  }

  PipeWireInstance pipewire_;
};

TEST_F(VirtualCameraTest, AFullHdPictureArrivesPixelForPixelThroughThreeProcesses) {
  Host host("vcam-road");
  auto extension = start_extension();
  auto feed = start_feed(host);
  ASSERT_TRUE(connected(host)) << feed->err() << extension->err();
  EXPECT_TRUE(eventually([&] { return has_line(feed->err(), "[kavren_cam] connected to KAVREN Camera\n"); }));

  const auto pixels = picture(1920, 1080, 1);
  host.publish(1920, 1080, pixels);
  auto viewer = start_viewer();
  EXPECT_TRUE(viewer_sees(*viewer, 1920, 1080, pixels)) << viewer->out() << viewer->err() << extension->err();
}

// Trouble on a road that runs, and the road back: the tool connects again, a viewer sees a new
// picture pixel for pixel, the frame count goes on and both programs still run.
struct Trouble {
  const char* name;
  // Makes the trouble and waits until the tool has seen it (false: it did not).
  std::function<bool(VirtualCameraTest&, Host&, VirtualCameraTest::Road&)> make;
  // Mends what the trouble broke, when it needs mending (false: it could not).
  std::function<bool(VirtualCameraTest&, Host&, VirtualCameraTest::Road&)> mend;
  // Whether the viewer opened before the trouble still shows the camera after it.
  bool viewer_stays;
};

void PrintTo(const Trouble& trouble, std::ostream* out) { *out << trouble.name; }

bool went_away(const ChildProcess& feed) {
  return eventually([&] { return has_line(feed.err(), "[kavren_cam] KAVREN Camera went away - reconnecting\n"); });
}

const Trouble kTroubles[] = {
    {"ExtensionKilled",
     [](VirtualCameraTest&, Host& host, VirtualCameraTest::Road& road) {
       road.extension->signal(SIGKILL);
       return road.extension->wait() && went_away(*road.feed) &&
              eventually([&] { return host.region().status().state == 1; });
     },
     [](VirtualCameraTest& test, Host&, VirtualCameraTest::Road& road) {
       road.extension = test.start_extension();
       return road.extension != nullptr;
     },
     false},
    {"ServerRestarted",
     [](VirtualCameraTest& test, Host& host, VirtualCameraTest::Road&) {
       test.pipewire_.stop_server();
       return eventually([&] { return host.region().status().state == 1; });
     },
     [](VirtualCameraTest& test, Host&, VirtualCameraTest::Road&) { return test.pipewire_.start_server(); }, false},
    // Any error the server reports on a program's connection counts as the connection lost, though
    // the connection stays open: the tool looks for the camera again, the extension publishes it
    // again on a new connection.
    {"ConnectionErrors",
     [](VirtualCameraTest&, Host&, VirtualCameraTest::Road& road) {
       return send_core_error(road.feed->pid(), -EIO) && went_away(*road.feed) &&
              send_core_error(road.extension->pid(), -EIO) &&
              eventually([&] { return has_line(road.extension->err(), "the PipeWire connection went away"); });
     },
     nullptr, false},
    {"FeederKilled",
     [](VirtualCameraTest& test, Host& host, VirtualCameraTest::Road& road) {
       road.feed->signal(SIGKILL);
       const bool ended = road.feed->wait();
       road.feed = test.start_feed(host);
       return ended && road.feed != nullptr && eventually([&] {
                return has_line(road.feed->err(), "[kavren_cam] connected to KAVREN Camera\n");
              });
     },
     nullptr, true},
};

class VirtualCameraTrouble : public VirtualCameraTest, public ::testing::WithParamInterface<Trouble> {};

TEST_P(VirtualCameraTrouble, TheRoadComesBack) {
  const Trouble& trouble = GetParam();
  Host host(std::string("vcam-") + trouble.name);
  Road road;
  ASSERT_NO_FATAL_FAILURE(open_road(host, 2, &road));
  ASSERT_TRUE(eventually([&] { return host.region().status().frames > 10; }));

  ASSERT_TRUE(trouble.make(*this, host, road)) << road.feed->err() << road.extension->err() << pipewire_.error();
  const uint32_t frames_before = host.region().status().frames;
  if (trouble.mend) {
    ASSERT_TRUE(trouble.mend(*this, host, road)) << pipewire_.error();
  }

  ASSERT_TRUE(connected(host)) << road.feed->err() << road.extension->err();
  auto new_viewer = trouble.viewer_stays ? nullptr : start_viewer(1280, 720);
  ChildProcess& viewer = trouble.viewer_stays ? *road.viewer : *new_viewer;
  EXPECT_TRUE(publish_and_see(host, viewer, 3)) << viewer.out() << viewer.err() << road.extension->err();
  EXPECT_TRUE(eventually([&] { return host.region().status().frames > frames_before; }));
  EXPECT_TRUE(road.extension->running()) << road.extension->err();
  EXPECT_TRUE(road.feed->running()) << road.feed->err();
}

INSTANTIATE_TEST_SUITE_P(Troubles, VirtualCameraTrouble, ::testing::ValuesIn(kTroubles),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's notice that a message named an object it had already removed (what a proxy
// destroyed while its link fails or its peer leaves brings) is no lost connection: a viewer
// linked before it goes on seeing every new picture, and neither program connects again.
TEST_F(VirtualCameraTest, ANoticeOfAnObjectAlreadyGoneLeavesTheConnectionsStanding) {
  Host host("vcam-core-enoent");
  Road road;
  ASSERT_NO_FATAL_FAILURE(open_road(host, 6, &road));

  ASSERT_TRUE(send_core_error(road.feed->pid(), -ENOENT));
  ASSERT_TRUE(send_core_error(road.extension->pid(), -ENOENT));
  EXPECT_TRUE(publish_and_see(host, *road.viewer, 7)) << road.viewer->out() << road.extension->err();
  EXPECT_TRUE(publish_and_see(host, *road.viewer, 8)) << road.viewer->out() << road.extension->err();
  EXPECT_FALSE(has_line(road.extension->err(), "the PipeWire connection went away")) << road.extension->err();
  EXPECT_FALSE(has_line(road.feed->err(), "went away")) << road.feed->err();
}

// The session manager dies under a running road and a new one starts: the links the old one made
// went with it, and nothing links the feed's stream again by itself. The tool reads the camera as
// gone while nothing is taken, and frames flow again once the feed's new stream is linked by the
// new session manager, which also links the viewer again.
TEST_F(VirtualCameraTest, AfterTheSessionManagerRestartsTheFeedFlowsAgain) {
  Host host("vcam-wp-restart");
  Road road;
  ASSERT_NO_FATAL_FAILURE(open_road(host, 40, &road));

  pipewire_.kill_session_manager();
  ASSERT_TRUE(eventually([&] {
    const auto status = host.region().status();
    return status.state == 1 && status.message == "KAVREN Camera went away, reconnecting";
  })) << road.feed->err();
  const uint32_t frames = host.region().status().frames;
  ASSERT_TRUE(pipewire_.start_session_manager()) << pipewire_.error();

  ASSERT_TRUE(connected(host)) << road.feed->err() << road.extension->err();
  EXPECT_TRUE(eventually([&] { return host.region().status().frames > frames + 30; })) << road.feed->err();
  EXPECT_TRUE(publish_and_see(host, *road.viewer, 41)) << road.viewer->out() << road.extension->err();
  EXPECT_EQ(road.feed->err().find("KAVREN Camera went away - reconnecting"),
            road.feed->err().rfind("KAVREN Camera went away - reconnecting"))
      << road.feed->err();  // said once: the new stream was linked within its first try or few
}

// The feed writes its frames straight into the link's buffers; its pool's own memory holds only
// frames taken while the link did not run yet (copied into the link's buffers once it does): a
// few, and never more than 8, however the frames are timed. Over a run of frames that memory and
// the feed's resident size stay within that bound, its other descriptors and the extension's do
// not grow.
TEST_F(VirtualCameraTest, TheFeedsPoolDescriptorsAndMemoryStayWithinTheirBound) {
  constexpr int kPoolBound = 8;
  constexpr long kFrameKib = 1280 * 720 * 4 / 1024, kHeapSlackKib = 8 * 1024;
  constexpr char kPoolMemory[] = "kavren-pixel-buffer";
  Host host("vcam-bounded");
  Road road;
  ASSERT_NO_FATAL_FAILURE(open_road(host, 50, &road));
  const pid_t feed = road.feed->pid(), extension = road.extension->pid();
  const uint32_t start = host.region().status().frames;
  ASSERT_TRUE(eventually([&] { return host.region().status().frames > start + 30; }));
  const int pool = open_descriptors(feed, kPoolMemory), others = open_descriptors(feed) - pool;
  const int extension_fds = open_descriptors(extension);
  const long resident = resident_kib(feed);
  ASSERT_GT(pool, 0);
  const uint32_t frames = host.region().status().frames;
  int most = pool;
  ASSERT_TRUE(eventually([&] {
    const int now = open_descriptors(feed, kPoolMemory);
    most = std::max(most, now);
    EXPECT_LE(now, kPoolBound);
    EXPECT_LE(open_descriptors(feed) - now, others);
    EXPECT_LE(open_descriptors(extension), extension_fds);
    EXPECT_LE(resident_kib(feed), resident + (kPoolBound - pool) * kFrameKib + kHeapSlackKib);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return host.region().status().frames > frames + 240;
  })) << road.feed->err();
  std::printf("feed pool %d to %d buffers (bound %d); resident %ld to %ld KiB\n", pool, most, kPoolBound, resident,
              resident_kib(feed));
}

// Started while no server runs, the tool keeps looking (saying the camera is not enabled, its
// heartbeat fresh) and connects once a server and the extension are there; pictures then arrive.
TEST_F(VirtualCameraTest, AFeedStartedWithNoServerKeepsLookingAndConnectsOnceOneAppears) {
  Host host("vcam-no-server");
  pipewire_.stop_server();
  auto feed = start_feed(host);
  ASSERT_TRUE(eventually([&] {
    const auto status = host.region().status();
    return status.state == 1 && status.message == "KAVREN Camera is not enabled yet";
  })) << feed->err();
  const double beat = host.region().status().heartbeat;
  ASSERT_TRUE(eventually([&] { return host.region().status().heartbeat > beat; })) << feed->err();

  ASSERT_TRUE(pipewire_.start_server()) << pipewire_.error();
  auto extension = start_extension();
  ASSERT_TRUE(connected(host)) << feed->err() << extension->err();
  auto viewer = start_viewer(1280, 720);
  EXPECT_TRUE(publish_and_see(host, *viewer, 60)) << viewer->out() << extension->err() << feed->err();
  EXPECT_TRUE(feed->running()) << feed->err();
}

// The camera stops (SIGSTOP) with every buffer of the link in its hands: the tool finds none free,
// drops the newest frames, sends none, and after 2 s of that reads the camera as gone. When the
// camera goes on, frames flow again on the same road and the viewer sees a new picture.
TEST_F(VirtualCameraTest, WhileTheCameraHoldsEveryBufferNewFramesAreDroppedAndFlowAgainAfter) {
  Host host("vcam-held");
  Road road;
  ASSERT_NO_FATAL_FAILURE(open_road(host, 70, &road));

  road.extension->signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] {
    const auto status = host.region().status();
    return status.state == 1 && status.message == "KAVREN Camera went away, reconnecting";
  })) << road.feed->err();
  const uint32_t frames = host.region().status().frames;
  road.extension->signal(SIGCONT);

  ASSERT_TRUE(connected(host)) << road.feed->err() << road.extension->err();
  EXPECT_TRUE(eventually([&] { return host.region().status().frames > frames + 30; })) << road.feed->err();
  EXPECT_TRUE(publish_and_see(host, *road.viewer, 71)) << road.viewer->out() << road.extension->err();
  EXPECT_TRUE(road.feed->running()) << road.feed->err();
}

// Frames of a valid size that no pixel buffer can hold (a side longer than 16384) are skipped
// without being sent or counted as dropped: the statistics line, written by the first frame that
// reaches the queue, names the first frame that fits, as the first one sent, none dropped.
TEST_F(VirtualCameraTest, FramesNoBufferCanHoldAreSkippedUncountedAndTheNextOneArrives) {
  Host host("vcam-too-wide");
  Road road;
  road.extension = start_extension();
  road.feed = start_feed(host);
  ASSERT_TRUE(connected(host)) << road.feed->err();
  road.viewer = start_viewer(1280, 720);
  host.publish(20000, 400, picture(20000, 400, 80));
  for (int beats = 0; beats < 2; ++beats) {  // the tool polls every 2 ms: by now it has met them
    const double beat = host.region().status().heartbeat;
    ASSERT_TRUE(eventually([&] { return host.region().status().heartbeat > beat; }));
  }
  EXPECT_EQ(host.region().status().frames, 0u);
  EXPECT_TRUE(publish_and_see(host, *road.viewer, 81)) << road.viewer->out() << road.feed->err();
  EXPECT_TRUE(has_line(road.feed->err(), "[kavren_cam] feed: 1 frames sent, 0 dropped (queue full), 1280x720\n"))
      << road.feed->err();
  EXPECT_TRUE(road.feed->running()) << road.feed->err();
}

// A plain PipeWire producer linking to the sink while the tool feeds is refused with one line; the
// tool keeps feeding and its next picture reaches the viewer pixel for pixel; no frame ever showed
// the foreign feeder's colour.
TEST_F(VirtualCameraTest, AForeignFeederIsRefusedOnceAndTheToolsPicturesKeepArriving) {
  constexpr uint32_t kForeignColour = 0xFF3366CC;
  Host host("vcam-foreign");
  Road road;
  ASSERT_NO_FATAL_FAILURE(open_road(host, 30, &road));

  auto foreign =
      ChildProcess::start({KAVREN_FOREIGN_FEEDER_PATH, "--crop", "--size", "1280x720", "--solid", "FF3366CC"});
  ASSERT_TRUE(eventually([&] { return has_line(road.extension->err(), "sink stream refused client"); }))
      << road.extension->err();
  EXPECT_TRUE(publish_and_see(host, *road.viewer, 31))
      << road.viewer->out() << road.extension->err() << road.feed->err();
  const uint32_t frames = host.region().status().frames;
  EXPECT_TRUE(eventually([&] { return host.region().status().frames > frames + 30; })) << road.feed->err();
  EXPECT_EQ(host.region().status().state, 2);
  EXPECT_TRUE(foreign->running()) << "the foreign feeder stays linked, refused: " << foreign->out();
  const std::string said = road.extension->err();
  EXPECT_EQ(said.find("sink stream refused client"), said.rfind("sink stream refused client")) << said;
  EXPECT_FALSE(ever_shown(road.viewer->out(), kForeignColour)) << road.viewer->out();
}

}  // namespace
}  // namespace kavren::test
