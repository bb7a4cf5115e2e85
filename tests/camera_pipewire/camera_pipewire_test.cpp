// The camera extension in its own process on a private PipeWire with WirePlumber: kavren_view
// processes open it as any application would, and a plain PipeWire producer feeds it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "camera_fixture.h"

namespace kavren::test {
namespace {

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
// picture is 2 s old. The feeder tells when it queued its last picture and the viewer when each
// colour arrived, both on the machine's monotonic clock: the placeholder cannot be back sooner than
// 2 s after that, however busy the machine.
TEST_F(CameraOnPipeWire, ThePlaceholderReturnsTwoSecondsAfterTheLastPicture) {
  auto viewer = view();
  ASSERT_TRUE(eventually([&] { return !colour_changes(viewer->out()).empty(); })) << viewer->out();
  const uint32_t placeholder = colour_changes(viewer->out()).front().colour;
  ASSERT_NE(placeholder, kGreen);
  auto feeder = feed({"--solid", "FF00FF00", "--frames", "90"});
  // Back to the placeholder after the last green frame, once the feeder has sent all of its own.
  ColourChange back;
  ASSERT_TRUE(eventually([&] {
    const auto changes = colour_changes(viewer->out());
    if (last_sent_at(feeder->out()) == 0 || changes.size() < 3 || changes.back().colour != placeholder) return false;
    back = changes.back();
    return changes[changes.size() - 2].colour == kGreen;
  })) << viewer->out() << feeder->out();
  const uint64_t sent_at = last_sent_at(feeder->out());
  EXPECT_GE(back.at_ns, sent_at + 2'000'000'000) << (double(back.at_ns) - double(sent_at)) / 1e9 << " s";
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

// Viewers open while the camera shows its placeholder in its first format; the first picture is of
// another listed size: every viewer, not only one, follows the camera into it and sees the picture
// pixel for pixel (a viewer left in the old format would read the frames at the wrong size).
TEST_F(CameraOnPipeWire, EveryViewerFollowsAFormatChange) {
  std::vector<std::unique_ptr<ChildProcess>> viewers;
  for (int i = 0; i < 3; ++i) viewers.push_back(view());
  for (auto& v : viewers) {
    ASSERT_TRUE(next_stats(*v, [](const Stats& s) { return s.size == "1920x1080" && s.frames > 0; })) << v->out();
  }
  auto feeder = feed({"--size", "1280x720"});
  const uint64_t expected = kavren::test::gradient_hash(1280, 720);
  for (auto& v : viewers) {
    EXPECT_TRUE(next_stats(*v, [&](const Stats& s) { return s.size == "1280x720" && s.hash == expected; }))
        << v->out() << extension_->err();
  }
}

// The smallest picture, the largest, then the largest in portrait, all on one link whose buffers
// say each picture's size: each arrives in its format. The feeder moves on to the next size only
// once the viewer has seen the last one.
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
    feeder->signal(SIGUSR1);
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
    EXPECT_FALSE(ever_shown(viewer->out(), kBlue)) << viewer->out();
    feeder->stop();
  }
}

// A feeder of another pixel format or of a size above the largest tries a link to the camera that
// fails to agree on a format (the server says so for each); a viewer of a size the camera does not
// offer fails so too, or, when the server links it before its stream has said what it takes, gets
// a size the camera offers. The camera keeps serving the viewer that asked for nothing special.
TEST_F(CameraOnPipeWire, FormatsTheCameraDoesNotTakeOrOfferFailToNegotiate) {
  auto viewer = view();
  auto odd_viewer = view({"--size", "640x480"});
  auto rgb = feed({"--rgb"});
  auto too_large = feed({"--size", "3841x2160"});
  std::string sink, source;  // asked until both show: one dump of a busy server can come back unreadable
  ASSERT_TRUE(eventually([&] {
    sink = node_described("KAVREN Camera Input");
    source = node_described("KAVREN Camera");
    return !sink.empty() && !source.empty();
  })) << pw_.tool({"pw-cli", "ls", "Node"});
  for (auto* feeder : {rgb.get(), too_large.get()}) {
    std::string node;
    ASSERT_TRUE(eventually([&] { return !(node = node_of(feeder->pid())).empty(); })) << feeder->out();
    EXPECT_TRUE(eventually([&] { return negotiation_failed(node, sink); })) << node << "\n" << pw_.logs();
  }
  std::string odd;
  ASSERT_TRUE(eventually([&] { return !(odd = node_of(odd_viewer->pid())).empty(); })) << odd_viewer->out();
  EXPECT_TRUE(eventually([&] {
    return negotiation_failed(source, odd) || odd_viewer->out().find("format ") != std::string::npos;
  })) << odd << "\n" << odd_viewer->out() << pw_.logs();
  ASSERT_TRUE(next_stats(*viewer, [](const Stats& s) { return s.frames > 0; })) << viewer->out();
  ASSERT_TRUE(keeps_receiving(*viewer, 30));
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
}  // namespace kavren::test
