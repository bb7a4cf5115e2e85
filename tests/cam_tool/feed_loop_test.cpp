// The feed loop pass by pass, on the test thread and the hand-moved clock: against the real camera
// extension in this process (frames reaching its source stream, the pool per frame size, a full
// queue, the device going away and coming back) and against test devices of the in-process camera
// service (which devices count as the virtual camera, a device with one stream, failing calls, the
// permission-dependent messages).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include "feed_fixture.h"
#include "kavren_ids.h"

namespace cmio = kavren::cmio;
namespace core = kavren::core;
namespace media = kavren::media;
namespace scripted = kavren::capture::scripted;
using kavren::test::FeedTest;
using kavren::test::kMs;
using kavren::test::kSecond;
using kavren::test::occurrences;

namespace {

constexpr char kOtherUID[] = "0A1B2C3D-0000-4000-8000-000000000001";
constexpr char kConnected[] = "[kavren_cam] connected to KAVREN Camera\n";
constexpr char kWentAway[] = "[kavren_cam] KAVREN Camera went away - reconnecting\n";
constexpr char kNotEnabled[] = "KAVREN Camera is not enabled yet";

class FeedLoopTest : public FeedTest {
 protected:
  // Takes every frame the viewer's queue holds; true when one of them is the frame with that stamp.
  bool viewer_got(media::SimpleQueue* viewer, int32_t w, int32_t h, uint8_t stamp) {
    bool got = false;
    while (core::Ref<core::Object> o = viewer->dequeue()) {
      const auto* s = core::cast<media::SampleBuffer>(o.get());
      got = got || (s != nullptr && holds(s->image_buffer(), w, h, stamp));
    }
    return got;
  }
  cmio::ObjectID camera() const { return dev->device()->object_id(); }
};

TEST_F(FeedLoopTest, NewFramesReachTheSourceStreamIntactAndOlderOnesNever) {
  start_extension();
  host_->region().header.frames = 41;  // kept until the first frame is delivered
  ASSERT_TRUE(publish(1280, 720, 1));  // before the start: never sent
  core::Ref<media::SimpleQueue> viewer;  // an application has the camera open
  const cmio::ObjectID source = dev->source()->stream()->object_id();
  ASSERT_EQ(cmio::StreamCopyBufferQueue(source, nullptr, nullptr, &viewer), cmio::kStatusOk);
  ASSERT_EQ(cmio::DeviceStartStream(camera(), source), cmio::kStatusOk);

  ASSERT_TRUE(run_until_connected());
  EXPECT_EQ(status().state, 2);
  EXPECT_EQ(status().message, "connected to KAVREN Camera");
  run_passes(100);
  EXPECT_EQ(loop().sent(), 0u);
  EXPECT_EQ(status().frames, 41u);

  ASSERT_TRUE(publish(1280, 720, 2));
  ASSERT_TRUE(run_until_taken(0));
  EXPECT_EQ(loop().sent(), 1u);
  EXPECT_EQ(status().frames, 1u);
  ASSERT_TRUE(run_until([&] { return viewer_got(viewer.get(), 1280, 720, 2); }));

  // Published faster than the loop reads: only the latest is taken, the others are not counted.
  for (uint8_t stamp : {3, 4, 5}) ASSERT_TRUE(publish(1280, 720, stamp));
  ASSERT_TRUE(run_until_taken(1));
  run_passes(10);
  EXPECT_EQ(loop().sent(), 2u);
  EXPECT_EQ(loop().dropped(), 0u);
  ASSERT_TRUE(run_until([&] { return viewer_got(viewer.get(), 1280, 720, 5); }));

  // A frame whose dimensions do not fit is consumed and skipped; the next one goes through.
  kavren::shm::Region& region = host_->region();
  const int next = int((region.header.seq + 1) & 1);
  kavren::shm::width_of(region, next) = 3841;
  kavren::shm::height_of(region, next) = 2160;
  std::atomic_ref<uint64_t>(region.header.seq).fetch_add(1);
  run_passes(10);
  EXPECT_EQ(taken(), 2u);
  ASSERT_TRUE(publish(1280, 720, 6));
  ASSERT_TRUE(run_until_taken(2));
  EXPECT_EQ(status().frames, 3u);
  ASSERT_TRUE(run_until([&] { return confirmed() == 3; }));

  // One statistics line, for the first frame: the next is due a minute later.
  EXPECT_EQ(lines(), std::string(kConnected) + "[kavren_cam] feed: 1 frames sent, 0 dropped (queue full), 1280x720\n");
}

TEST_F(FeedLoopTest, APoolPerFrameSizeMadeOnlyWhenTheSizeChanges) {
  start_extension();
  ASSERT_TRUE(run_until_connected());
  const std::vector<std::pair<int32_t, int32_t>> sizes = {{64, 48}, {64, 48}, {48, 64}, {48, 64}, {64, 48}};
  std::vector<core::Ref<const media::PixelBufferPool>> pools;  // held, so no address is reused
  for (const auto& [w, h] : sizes) {
    ASSERT_TRUE(publish(w, h, uint8_t(pools.size())));
    ASSERT_TRUE(run_until_taken(uint32_t(pools.size())));
    pools.push_back(core::Ref<const media::PixelBufferPool>::retain(loop().pool()));
    EXPECT_EQ(pools.back()->width(), w);
    EXPECT_EQ(pools.back()->height(), h);
  }
  EXPECT_EQ(pools[1].get(), pools[0].get());
  EXPECT_NE(pools[2].get(), pools[1].get());
  EXPECT_EQ(pools[3].get(), pools[2].get());
  EXPECT_NE(pools[4].get(), pools[3].get());
  EXPECT_EQ(loop().sent(), 5u);
}

TEST_F(FeedLoopTest, AFullQueueDropsTheNewestFrameAndTheMinuteLineShowsIt) {
  start_extension();
  cmio::testing::set_consumption_paused(true);  // the extension stops taking buffers
  ASSERT_TRUE(run_until_connected());
  for (uint8_t stamp = 1; stamp <= 10; ++stamp) {
    ASSERT_TRUE(publish(64, 48, stamp));
    ASSERT_TRUE(run_until_taken(stamp - 1u));
  }
  EXPECT_EQ(loop().sent(), uint32_t(cmio::testing::kSinkBufferQueueCapacity));
  EXPECT_EQ(loop().dropped(), 2u);
  EXPECT_EQ(status().frames, 8u);
  const std::string first = std::string(kConnected) + "[kavren_cam] feed: 1 frames sent, 0 dropped (queue full), 64x48\n";
  EXPECT_EQ(lines(), first);

  // A minute later the queue has taken nothing for far more than 2 s: the camera reads as gone.
  clock.advance(61 * kSecond);
  ASSERT_TRUE(publish(64, 48, 11));
  ASSERT_TRUE(run_until_taken(10));
  EXPECT_EQ(lines(), first + kWentAway + "[kavren_cam] feed: 8 frames sent, 3 dropped (queue full), 64x48\n");

  // Once the extension takes buffers again, frames are sent again and the counts go on.
  cmio::testing::set_consumption_paused(false);
  settle();
  EXPECT_EQ(confirmed(), 8);
  ASSERT_TRUE(publish(64, 48, 12));
  ASSERT_TRUE(run_until_taken(11));
  EXPECT_EQ(loop().sent(), 9u);
  EXPECT_EQ(status().frames, 9u);
  EXPECT_EQ(occurrences(lines(), "feed: "), 2);
  EXPECT_EQ(occurrences(lines(), kConnected), 2);
}

// A pool that lends the camera's own buffers (on PipeWire, the link's) has none while every one is
// on its way: the newest frame is dropped there, before any copy, and counted with the queue's
// drops in the minute line; once buffers come back frames are sent again and the counts go on.
TEST_F(FeedLoopTest, EveryBufferWithTheCameraDropsTheNewestFrameAndTheMinuteLineCountsIt) {
  start_extension();
  ASSERT_TRUE(run_until_connected());
  ASSERT_TRUE(publish(64, 48, 1));
  ASSERT_TRUE(run_until_taken(0));
  const std::string first = std::string(kConnected) + "[kavren_cam] feed: 1 frames sent, 0 dropped (queue full), 64x48\n";
  ASSERT_EQ(lines(), first);

  cmio::testing::set_sink_buffers_all_out(true);
  for (uint8_t stamp = 2; stamp <= 4; ++stamp) {
    ASSERT_TRUE(publish(64, 48, stamp));
    ASSERT_TRUE(run_until_taken(stamp - 1u));
  }
  EXPECT_EQ(loop().sent(), 1u);
  EXPECT_EQ(loop().dropped(), 3u);
  EXPECT_EQ(status().frames, 1u);

  cmio::testing::set_sink_buffers_all_out(false);
  clock.advance(61 * kSecond);
  ASSERT_TRUE(publish(64, 48, 5));
  ASSERT_TRUE(run_until_taken(4));
  EXPECT_EQ(loop().sent(), 2u);
  EXPECT_EQ(status().frames, 2u);
  EXPECT_EQ(lines(), first + "[kavren_cam] feed: 2 frames sent, 3 dropped (queue full), 64x48\n");
}

// Frames keep coming but the camera takes none (its link is gone while the device still answers):
// after 2 s the tool says the camera went away, once, and says it is connected again with the
// first frame taken.
TEST_F(FeedLoopTest, ACameraTakingNothingFor2sReadsAsGoneUntilItTakesAFrame) {
  start_extension();
  cmio::testing::set_consumption_paused(true);
  ASSERT_TRUE(run_until_connected());
  uint8_t stamp = 0;
  auto next_frame = [&] {
    ++stamp;
    ASSERT_TRUE(publish(64, 48, stamp));
    ASSERT_TRUE(run_until_taken(stamp - 1u));
  };
  for (int i = 0; i < cmio::testing::kSinkBufferQueueCapacity; ++i) {
    ASSERT_NO_FATAL_FAILURE(next_frame());  // the queue fills
  }
  const uint64_t last_taken = clock.now_ns();
  while (clock.now_ns() - last_taken < 2 * kSecond - 300 * kMs) {
    clock.advance(250 * kMs);
    ASSERT_NO_FATAL_FAILURE(next_frame());
    EXPECT_EQ(status().state, 2) << "after " << clock_seconds() << " s";
  }
  for (int i = 0; i < 4; ++i) {
    clock.advance(250 * kMs);
    ASSERT_NO_FATAL_FAILURE(next_frame());
  }
  EXPECT_GT(loop().dropped(), 0u);
  EXPECT_EQ(status().state, 1);
  EXPECT_EQ(status().message, "KAVREN Camera went away, reconnecting");
  EXPECT_EQ(occurrences(lines(), kWentAway), 1);
  EXPECT_TRUE(loop().connected());  // the device answers: nothing to reconnect

  cmio::testing::set_consumption_paused(false);
  settle();
  const uint32_t sent = loop().sent();
  ASSERT_NO_FATAL_FAILURE(next_frame());
  EXPECT_EQ(loop().sent(), sent + 1);
  EXPECT_EQ(status().state, 2);
  EXPECT_EQ(status().message, "connected to KAVREN Camera");
  EXPECT_EQ(occurrences(lines(), kConnected), 2);
  EXPECT_EQ(occurrences(lines(), kWentAway), 1);
}

TEST_F(FeedLoopTest, ADeviceThatGoesAwayIsFoundAgainWithTheCountsAndThePoolKept) {
  start_extension();
  ASSERT_TRUE(run_until_connected());
  ASSERT_TRUE(publish(64, 48, 1));
  ASSERT_TRUE(run_until_taken(0));
  const media::PixelBufferPool* pool = loop().pool();

  cmio::testing::set_device_present(camera(), false);
  const double gone_at = clock_seconds();
  ASSERT_TRUE(run_until([&] { return !loop().connected(); }));
  EXPECT_LE(clock_seconds() - gone_at, 2.0 + 0.003);  // the next liveness check
  EXPECT_EQ(status().state, 1);
  EXPECT_EQ(status().message, "KAVREN Camera went away, reconnecting");
  EXPECT_TRUE(loop().pass());  // searches at once, and finds nothing
  EXPECT_EQ(status().message, kNotEnabled);

  run_passes(100);
  ASSERT_TRUE(publish(64, 48, 2));  // while searching: not followed, but the latest once connected again
  run_passes(10);
  EXPECT_EQ(taken(), 1u);
  cmio::testing::set_device_present(camera(), true);
  ASSERT_TRUE(run_until_connected());
  ASSERT_TRUE(run_until_taken(1));
  EXPECT_EQ(loop().sent(), 2u);
  EXPECT_EQ(status().frames, 2u);
  EXPECT_EQ(loop().pool(), pool);
  ASSERT_TRUE(run_until([&] { return confirmed() == 2; }));  // from the new queue
  EXPECT_EQ(lines(), std::string(kConnected) +
                         "[kavren_cam] feed: 1 frames sent, 0 dropped (queue full), 64x48\n"
                         "[kavren_cam] KAVREN Camera went away - reconnecting\n" +
                         kConnected);
}

// Devices served by the camera service, in list order, and whether feed connects.
struct Match {
  const char* what;
  std::vector<std::tuple<std::string, std::string, int>> devices;  // name, UID, streams
  bool connects;
  int stream_lines;  // "found but it has 1 stream(s)" lines after the first attempt
};

class FeedMatching : public FeedTest, public ::testing::WithParamInterface<Match> {};

TEST_P(FeedMatching, TheFirstDeviceWithTheUIDOrTheNameIsTheVirtualCamera) {
  for (const auto& [name, uid, streams] : GetParam().devices) {
    ASSERT_NE(cmio::testing::add_test_device(name, uid, streams), cmio::kObjectUnknown);
  }
  EXPECT_TRUE(loop().pass());
  EXPECT_EQ(loop().connected(), GetParam().connects);
  EXPECT_EQ(status().message, GetParam().connects ? "connected to KAVREN Camera" : kNotEnabled);
  EXPECT_EQ(occurrences(lines(), "[kavren_cam] KAVREN Camera found but it has 1 stream(s)\n"),
            GetParam().stream_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, FeedMatching,
    ::testing::Values(
        Match{"name with another UID", {{"Other Camera", kOtherUID, 2}, {kavren::kCameraDeviceName, kOtherUID, 2}}, true, 0},
        Match{"UID with another name", {{"Renamed", kavren::kCameraDeviceUID, 2}}, true, 0},
        Match{"neither", {{"KAVREN camera", kOtherUID, 2}, {"Other Camera", kOtherUID, 2}}, false, 0},
        Match{"first match has one stream", {{kavren::kCameraDeviceName, kOtherUID, 1}, {"Renamed", kavren::kCameraDeviceUID, 2}}, false, 1},
        Match{"no devices", {}, false, 0}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(FeedLoopTest, AOneStreamDeviceGetsItsLineOncePerSecondAndNeverConnects) {
  ASSERT_NE(cmio::testing::add_test_device(kavren::kCameraDeviceName, kOtherUID, 1), cmio::kObjectUnknown);
  const double start = clock_seconds();
  run_until([&] { return clock_seconds() - start >= 2.5; });  // attempts at 0, 1 and 2 s
  EXPECT_FALSE(loop().connected());
  EXPECT_EQ(lines(), "[kavren_cam] KAVREN Camera found but it has 1 stream(s)\n"
                         "[kavren_cam] KAVREN Camera found but it has 1 stream(s)\n"
                         "[kavren_cam] KAVREN Camera found but it has 1 stream(s)\n");
  EXPECT_EQ(status().state, 1);
  EXPECT_EQ(status().message, kNotEnabled);
}

TEST_F(FeedLoopTest, AFailedQueueOrStartIsReportedAndTriedAgainASecondLater) {
  ASSERT_NE(cmio::testing::add_test_device(kavren::kCameraDeviceName, kavren::kCameraDeviceUID, 2),
            cmio::kObjectUnknown);
  const struct {
    cmio::testing::Call call;
    std::string line;
  } cases[] = {{cmio::testing::Call::kCopyBufferQueue, "[kavren_cam] CMIOStreamCopyBufferQueue failed: "},
               {cmio::testing::Call::kStartStream, "[kavren_cam] CMIODeviceStartStream failed: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    restart_loop();
    const std::string before = lines();
    cmio::testing::inject_status(c.call, cmio::kStatusFailed);
    const double start = clock_seconds();
    EXPECT_TRUE(loop().pass());
    EXPECT_FALSE(loop().connected());
    EXPECT_EQ(lines(), before + c.line + std::to_string(cmio::kStatusFailed) + "\n");
    EXPECT_EQ(status().message, kNotEnabled);
    cmio::testing::inject_status(c.call, cmio::kStatusOk);
    ASSERT_TRUE(run_until_connected());
    EXPECT_GE(clock_seconds() - start, 1.0);  // the connecting pass's 20 ms pause included
    EXPECT_LE(clock_seconds() - start, 1.0 + 0.041);
  }
}

TEST_F(FeedLoopTest, OnlyADeniedPermissionIsNamedAfterAFailedAttempt) {
  const struct {
    int32_t status;
    const char* message;
  } cases[] = {{kavren::capture::kAuthorizationDenied, "no camera permission - KAVREN Camera cannot be reached"},
               {kavren::capture::kAuthorizationRestricted, kNotEnabled},
               {kavren::capture::kAuthorizationNotDetermined, kNotEnabled},
               {kavren::capture::kAuthorizationAuthorized, kNotEnabled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    scripted::set_authorization_status(c.status);
    restart_loop();
    EXPECT_TRUE(loop().pass());
    EXPECT_EQ(status().state, 1);
    EXPECT_EQ(status().message, c.message);
  }
  EXPECT_EQ(lines(), "");
}

TEST_F(FeedLoopTest, HeartbeatEveryQuarterSecondWhileSearchingAndConnected) {
  EXPECT_TRUE(loop().pass());
  EXPECT_NEAR(status().heartbeat, core::wall_seconds() - 0.020, 1e-6);  // before the pass's pause
  struct Beat {
    double at;
    bool connected;  // when it was seen
  };
  std::vector<Beat> beats{{status().heartbeat, false}};
  ASSERT_TRUE(run_until([&] {
    if (status().heartbeat != beats.back().at) beats.push_back({status().heartbeat, loop().connected()});
    if (beats.size() == 4 && !dev) start_extension();  // searching until now
    return beats.size() == 10;
  }));
  for (size_t i = 1; i < beats.size(); ++i) {
    SCOPED_TRACE(i);
    // A pass lasts 20 ms while searching, 2 ms while connected and idle.
    const double pass = beats[i - 1].connected ? 0.002 : 0.020;
    EXPECT_GE(beats[i].at - beats[i - 1].at, 0.25 - 1e-6);
    EXPECT_LE(beats[i].at - beats[i - 1].at, 0.25 + pass + 1e-6);
  }
  EXPECT_TRUE(beats.back().connected);
}

// A time sync that steps the wall clock back a minute stalls nothing: the heartbeat comes a quarter
// second later (carrying the stepped-back time), the next connection attempt a second after the
// last, and a device gone while connected is noticed at the next liveness check.
TEST_F(FeedLoopTest, AWallClockSteppedBackStallsNoHeartbeatAttemptOrLivenessCheck) {
  EXPECT_TRUE(loop().pass());  // a heartbeat, and an attempt that finds nothing
  const double beat = status().heartbeat;
  const double attempted_at = clock_seconds();
  clock.step_wall(-60.0);
  ASSERT_TRUE(run_until([&] { return status().heartbeat != beat; }));
  EXPECT_LE(clock_seconds() - attempted_at, 0.25 + 0.020 + 1e-6);
  EXPECT_LT(status().heartbeat, beat);

  start_extension();
  ASSERT_TRUE(run_until_connected());
  EXPECT_LE(clock_seconds() - attempted_at, 1.0 + 0.020 + 1e-6);

  const double connected_at = clock_seconds();
  clock.step_wall(-60.0);
  cmio::testing::set_device_present(camera(), false);
  ASSERT_TRUE(run_until([&] { return !loop().connected(); }));
  EXPECT_LE(clock_seconds() - connected_at, 2.0 + 0.003);
}

}  // namespace
