// The camera extension in its own process on a private PipeWire with WirePlumber: kavren_view
// processes open it as any application would, and a plain PipeWire producer feeds it. The
// extension runs from a copy of its folder whose trusted-clients file lists the test feeder; a
// copy of the feeder elsewhere is another program, and foreign.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "pipewire_instance.h"
#include "test_picture.h"

namespace fs = std::filesystem;
using kavren::test::ChildProcess;
using kavren::test::eventually;

namespace {

struct Stats {
  long frames = 0;
  std::string size;
  uint32_t center = 0;
  uint64_t hash = 0;
};

std::vector<Stats> all_stats(const std::string& out) {
  std::vector<Stats> found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    Stats s;
    char size[32] = {};
    unsigned long long hash = 0;
    if (std::sscanf(line.c_str(), "stats frames=%ld fps=%*f size=%31s latency_ms=%*s center=%x hash=%llx", &s.frames,
                    size, &s.center, &hash) == 4) {
      s.size = size;
      s.hash = hash;
      found.push_back(s);
    }
  }
  return found;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr uint32_t kGreen = 0xFF00FF00;
constexpr uint32_t kBlue = 0xFF3366CC;
constexpr uint32_t kRed = 0xFFCC3333;

// The feeder's options for a picture of one colour, after the given ones.
std::vector<std::string> solid(uint32_t colour, std::vector<std::string> options = {}) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", colour);
  options.insert(options.end(), {"--solid", hex});
  return options;
}

class CameraOnPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pw_.ok()) << pw_.error();
    const fs::path folder = fs::path(pw_.root()) / "extension";
    fs::create_directories(folder);
    fs::copy_file(KAVREN_EXTENSION_PROGRAM, folder / "kavren_camera_extension");
    std::ofstream(folder / "trusted-clients") << "com.kavren.client.cam " << KAVREN_TEST_FEEDER << "\n";
    foreign_feeder_ = (fs::path(pw_.root()) / "foreign_feeder").string();
    fs::copy_file(KAVREN_TEST_FEEDER, foreign_feeder_);
    const std::string notify_path = pw_.root() + "/notify";
    notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    notify_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(notify_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    extension_ = ChildProcess::start({(folder / "kavren_camera_extension").string()}, {"NOTIFY_SOCKET=" + notify_path});
    ASSERT_TRUE(extension_);
    ASSERT_TRUE(eventually([&] { return count(extension_->err(), "camera published") == 1; }))
        << extension_->err() << pw_.logs();
  }

  std::unique_ptr<ChildProcess> view(std::vector<std::string> args = {}) {
    args.insert(args.begin(), KAVREN_VIEW);
    return ChildProcess::start(args);
  }
  std::unique_ptr<ChildProcess> feed(std::vector<std::string> args, bool foreign = false) {
    args.insert(args.begin(), foreign ? foreign_feeder_ : std::string(KAVREN_TEST_FEEDER));
    return ChildProcess::start(args);
  }

  // Waits for a stats line, printed after this call, that satisfies the condition.
  static bool next_stats(ChildProcess& viewer, const std::function<bool(const Stats&)>& condition) {
    const size_t seen = all_stats(viewer.out()).size();
    return eventually([&] {
      auto stats = all_stats(viewer.out());
      for (size_t i = seen; i < stats.size(); ++i) {
        if (condition(stats[i])) return true;
      }
      return false;
    });
  }
  static long frames(ChildProcess& viewer) {
    auto stats = all_stats(viewer.out());
    return stats.empty() ? 0 : stats.back().frames;
  }
  // Waits until the viewer has received `more` further frames.
  static bool keeps_receiving(ChildProcess& viewer, long more) {
    const long start = frames(viewer);
    return next_stats(viewer, [&](const Stats& s) { return s.frames >= start + more; });
  }

  void TearDown() override {
    if (notify_ >= 0) close(notify_);
  }
  // The datagrams the extension sent to its notify socket so far.
  std::vector<std::string> notifications() {
    char text[256];
    ssize_t n;
    while ((n = recv(notify_, text, sizeof text, MSG_DONTWAIT)) > 0) received_.emplace_back(text, size_t(n));
    return received_;
  }

  kavren::test::PipeWireInstance pw_;
  int notify_ = -1;
  std::vector<std::string> received_;
  std::string foreign_feeder_;
  std::unique_ptr<ChildProcess> extension_;
};

TEST_F(CameraOnPipeWire, AListedSizeArrivesPixelForPixel) {
  auto viewer = view();
  auto feeder = feed({"--size", "1920x1080"});
  const uint64_t expected = kavren::test::gradient_hash(1920, 1080);
  EXPECT_TRUE(next_stats(*viewer, [&](const Stats& s) { return s.size == "1920x1080" && s.hash == expected; }))
      << viewer->out() << extension_->err();
}

// The viewer picked a landscape size; the portrait picture overrides that pick, and the viewer,
// which follows renegotiation, keeps receiving in the portrait format.
TEST_F(CameraOnPipeWire, APortraitPictureOverridesALandscapePick) {
  auto viewer = view({"--size", "1280x720", "--follow"});
  ASSERT_TRUE(next_stats(*viewer, [](const Stats& s) { return s.size == "1280x720" && s.frames > 0; }))
      << viewer->out();
  auto feeder = feed({"--size", "1080x1920", "--solid", "FF00FF00"});
  EXPECT_TRUE(next_stats(*viewer, [](const Stats& s) { return s.size == "1080x1920" && s.center == kGreen; }))
      << viewer->out() << extension_->err();
  EXPECT_TRUE(keeps_receiving(*viewer, 30)) << viewer->out();
  EXPECT_NE(extension_->err().find("picture is now 1080x1920 -> format 5 (orientation overrides the app's pick)"),
            std::string::npos)
      << extension_->err();
}

TEST_F(CameraOnPipeWire, AnUnlistedSizeArrivesLetterboxedInTheClosestFormat) {
  auto viewer = view();
  auto feeder = feed({"--size", "1440x1080", "--solid", "FF3366CC"});
  EXPECT_TRUE(next_stats(*viewer, [](const Stats& s) { return s.size == "1920x1080" && s.center == kBlue; }))
      << viewer->out() << extension_->err();
}

// The placeholder colour is what the camera shows before any picture; it returns once the last
// picture is 2 s old. Stats lines come once a second, so the bound below leaves a second for that.
TEST_F(CameraOnPipeWire, ThePlaceholderReturnsTwoSecondsAfterTheLastPicture) {
  auto viewer = view();
  ASSERT_TRUE(next_stats(*viewer, [](const Stats& s) { return s.frames > 0; })) << viewer->out();
  const uint32_t placeholder = all_stats(viewer->out()).back().center;
  ASSERT_NE(placeholder, kGreen);
  auto feeder = feed({"--solid", "FF00FF00", "--frames", "90"});
  ASSERT_TRUE(next_stats(*viewer, [](const Stats& s) { return s.center == kGreen; })) << viewer->out();
  ASSERT_TRUE(eventually([&] { return feeder->out().find("sent 90") != std::string::npos; })) << feeder->out();
  const auto last_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(next_stats(*viewer, [&](const Stats& s) { return s.center == placeholder; })) << viewer->out();
  EXPECT_GE(std::chrono::steady_clock::now() - last_sent, std::chrono::milliseconds(1500)) << viewer->out();
}

// One viewer is killed mid-stream, another stops cleanly: the last one keeps receiving throughout.
TEST_F(CameraOnPipeWire, ViewersLeavingDoNotStopTheOthers) {
  auto first = view(), second = view(), third = view();
  auto feeder = feed({"--solid", "FF00FF00"});
  for (auto* v : {first.get(), second.get(), third.get()}) {
    ASSERT_TRUE(next_stats(*v, [](const Stats& s) { return s.center == kGreen; })) << v->out();
  }
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait());
  EXPECT_TRUE(keeps_receiving(*third, 60)) << third->out();
  second->stop();
  EXPECT_TRUE(keeps_receiving(*third, 60)) << third->out() << extension_->err();
  EXPECT_EQ(count(extension_->err(), "source stream stopped"), 0u) << extension_->err();
}

TEST_F(CameraOnPipeWire, AForeignFeederIsRefusedOnceAndTheTrustedOneKeepsFlowing) {
  auto viewer = view();
  auto trusted = feed({"--solid", "FF00FF00"});
  ASSERT_TRUE(next_stats(*viewer, [](const Stats& s) { return s.center == kGreen; })) << viewer->out();
  auto foreign = feed({"--solid", "FF3366CC"}, true);
  ASSERT_TRUE(eventually([&] { return count(extension_->err(), "sink stream refused client") == 1; }))
      << extension_->err();
  // Two full stats lines later the trusted pictures still arrive and no foreign one ever did.
  const long before = frames(*viewer);
  ASSERT_TRUE(next_stats(*viewer, [&](const Stats& s) { return s.frames > before + 45; })) << viewer->out();
  for (const Stats& s : all_stats(viewer->out())) EXPECT_NE(s.center, kBlue) << viewer->out();
  EXPECT_EQ(all_stats(viewer->out()).back().center, kGreen) << viewer->out();
  EXPECT_EQ(count(extension_->err(), "sink stream refused client"), 1u) << extension_->err();
}

// The smallest picture, the largest, then the largest in portrait, all on one link whose buffers
// say each picture's size: each arrives in its format.
TEST_F(CameraOnPipeWire, TheSinkTakesAnySizeFromOnePixelToUltraHdOnOneLink) {
  auto viewer = view();
  auto feeder = feed({"--crop", "--size", "1x1", "--solid", "FF00FF00", "--resize", "3840x2160,2160x3840"});
  struct Stage {
    const char* followed;
    const char* shown;
  };
  for (const Stage stage : {Stage{"picture is now 1x1 -> format 0", "1280x720"},
                            Stage{"picture is now 3840x2160 -> format 3", "3840x2160"},
                            Stage{"picture is now 2160x3840 -> format 5", "1080x1920"}}) {
    EXPECT_TRUE(eventually([&] { return extension_->err().find(stage.followed) != std::string::npos; }))
        << stage.followed << "\n" << extension_->err() << feeder->out();
    EXPECT_TRUE(next_stats(*viewer, [&](const Stats& s) { return s.size == stage.shown && s.center == kGreen; }))
        << stage.shown << "\n" << viewer->out() << extension_->err();
  }
  EXPECT_EQ(count(extension_->err(), "sink buffer refused"), 0u) << extension_->err();
}

// A buffer that cannot hold the picture its size, row stride or crop say is refused with one line,
// and a good feeder that comes after is shown.
TEST_F(CameraOnPipeWire, BadBuffersAreRefusedAndLaterGoodPicturesFlow) {
  struct Case {
    std::vector<std::string> bad;   // the bad feeder's options; its pictures are blue
    const char* refusal;
    std::vector<std::string> good;  // the good feeder's options
    uint32_t colour;                // of the good feeder's pictures
  };
  const Case cases[] = {
      {{"--short"}, "sink buffer refused: it holds", {}, kGreen},
      {{"--crop", "--size", "4000x3000"}, "sink buffer refused: picture size 4000x3000 is outside", {"--crop"}, kRed},
  };
  auto viewer = view();
  for (const Case& c : cases) {
    const size_t refused = count(extension_->err(), "sink buffer refused");
    auto feeder = feed(solid(kBlue, c.bad));
    ASSERT_TRUE(eventually([&] { return count(extension_->err(), c.refusal) == 1; })) << extension_->err();
    ASSERT_TRUE(keeps_receiving(*viewer, 45));
    EXPECT_EQ(count(extension_->err(), "sink buffer refused"), refused + 1) << extension_->err();
    feeder->stop();
    feeder = feed(solid(c.colour, c.good));
    EXPECT_TRUE(next_stats(*viewer, [&](const Stats& s) { return s.center == c.colour; }))
        << c.refusal << "\n" << viewer->out() << extension_->err() << feeder->out();
    for (const Stats& s : all_stats(viewer->out())) EXPECT_NE(s.center, kBlue) << viewer->out();
    feeder->stop();
  }
}

// A feeder of another pixel format or of a size above the largest, and a viewer of a size the
// camera does not offer, get no working link to it; the camera keeps serving the viewer that asked
// for nothing special.
TEST_F(CameraOnPipeWire, FormatsTheCameraDoesNotTakeOrOfferFailToNegotiate) {
  auto viewer = view();
  auto odd_viewer = view({"--size", "640x480"});
  auto rgb = feed({"--rgb"});
  auto too_large = feed({"--size", "3841x2160"});
  ASSERT_TRUE(next_stats(*viewer, [](const Stats& s) { return s.frames > 0; })) << viewer->out();
  ASSERT_TRUE(keeps_receiving(*viewer, 60));
  // The session manager may link them elsewhere; never to the camera in a format it did not offer.
  EXPECT_EQ(odd_viewer->out().find("format 640x480"), std::string::npos) << odd_viewer->out();
  EXPECT_EQ(count(extension_->err(), "sink stream started"), 0u) << extension_->err();
}

// A feeder is replaced while still linked: the new one links while the old one still feeds, then
// the old one is killed, so its link goes while the new one stays. Over and over: the camera shows
// each new feeder's picture and keeps running.
TEST_F(CameraOnPipeWire, AFeederReplacedWhileStillLinkedIsTakenOver) {
  constexpr int kSwaps = 6;
  const uint32_t colours[] = {kGreen, kBlue};
  auto feeder_links = [&] { return count(pw_.tool({"pw-link", "-l"}), "|<- camera_test_feeder:"); };
  auto viewer = view();
  auto feeder = feed(solid(colours[0]));
  ASSERT_TRUE(next_stats(*viewer, [&](const Stats& s) { return s.center == colours[0]; })) << viewer->out();
  for (int swap = 1; swap <= kSwaps; ++swap) {
    const uint32_t colour = colours[swap % 2];
    auto next = feed(solid(colour));
    ASSERT_TRUE(eventually([&] { return feeder_links() == 2; })) << pw_.tool({"pw-link", "-l"});
    feeder->signal(SIGKILL);
    feeder = std::move(next);
    ASSERT_TRUE(next_stats(*viewer, [&](const Stats& s) { return s.center == colour || !extension_->running(); }))
        << "swap " << swap << "\n" << viewer->out() << extension_->err();
    ASSERT_TRUE(extension_->running()) << "swap " << swap << "\n" << extension_->err();
  }
  EXPECT_TRUE(keeps_receiving(*viewer, 30)) << viewer->out();
}

// The server goes away under the running extension and comes back: the camera is published again
// and a new viewer receives it, with no restart of the extension.
TEST_F(CameraOnPipeWire, TheCameraReturnsWhenTheServerRestarts) {
  ASSERT_TRUE(eventually([&] { return notifications().size() == 1; }));  // ready once published
  EXPECT_EQ(notifications(), std::vector<std::string>{"READY=1"});
  pw_.stop_server();
  ASSERT_TRUE(pw_.start_server()) << pw_.error();
  ASSERT_TRUE(eventually([&] { return count(extension_->err(), "camera published") == 2; })) << extension_->err();
  EXPECT_EQ(count(extension_->err(), "went away"), 1u) << extension_->err();
  auto viewer = view();
  auto feeder = feed({"--solid", "FF00FF00"});
  EXPECT_TRUE(next_stats(*viewer, [](const Stats& s) { return s.center == kGreen; })) << viewer->out();
  EXPECT_TRUE(extension_->running());
  EXPECT_EQ(notifications().size(), 1u);  // readiness is told once per process
}

}  // namespace
