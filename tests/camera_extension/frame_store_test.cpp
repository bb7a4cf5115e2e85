// The frame store: the follow rule, freshness, clearing, the picture line and its notification,
// and stores racing with the readers on other threads.
#include <atomic>
#include <thread>

#include "extension_fixture.h"

namespace {

using FrameStore = ExtensionFixture;

TEST_F(FrameStore, FollowIndexTakesTheExactSizeElseTheClosestAreaOfTheSameOrientation) {
  EXPECT_EQ(dev->followIndex(), 1);  // no picture yet
  EXPECT_FALSE(dev->hasPicture());
  const struct {
    int32_t w, h;
    int64_t expected;
  } cases[] = {
      {1280, 720, 0},  {1920, 1080, 1}, {2560, 1440, 2}, {3840, 2160, 3}, {720, 1280, 4},
      {1080, 1920, 5}, {640, 480, 0},   {1000, 1000, 0}, {1440, 1080, 1}, {2048, 1536, 2},
      {3000, 2000, 3}, {4000, 3000, 3}, {1080, 1350, 4}, {2160, 3840, 5},
      {1560, 960, 0},  // as far from 1280 x 720 as from 1920 x 1080: the lower index
      {960, 1560, 4},
  };
  for (const auto& c : cases) {
    auto p = picture(c.w, c.h);
    dev->storeLatest(p.get());
    EXPECT_EQ(dev->followIndex(), c.expected) << c.w << "x" << c.h;
  }
}

TEST_F(FrameStore, APictureIsFreshForLessThanTwoSeconds) {
  auto p = picture(1280, 720);
  dev->storeLatest(p.get());
  advance(1'900'000'000);
  auto fresh = dev->copyLatestFresh();
  EXPECT_EQ(fresh.get(), p.get());
  EXPECT_EQ(kc::retain_count(p.get()), 3);  // ours, the store's and the copy's
  fresh = nullptr;
  advance(100'000'000);  // 2.0 s
  EXPECT_FALSE(dev->copyLatestFresh());
  EXPECT_EQ(kc::retain_count(p.get()), 2);  // a stale picture stays in the store
  auto next = picture(1280, 720);
  dev->storeLatest(next.get());
  EXPECT_EQ(kc::retain_count(p.get()), 1);  // until the next one replaces it
  EXPECT_EQ(dev->copyLatestFresh().get(), next.get());
}

// A time sync stepping the wall clock right after a store changes nothing: the picture stays fresh
// for 1.9 s of host time and is stale at 2.0 s, whichever way the wall clock went.
TEST_F(FrameStore, FreshnessIgnoresAWallClockStep) {
  for (const double step : {-60.0, 60.0}) {
    SCOPED_TRACE(step);
    auto p = picture(1280, 720);
    dev->storeLatest(p.get());
    clock.step_wall(step);
    EXPECT_EQ(dev->copyLatestFresh().get(), p.get());
    advance(1'900'000'000);
    EXPECT_EQ(dev->copyLatestFresh().get(), p.get());
    advance(100'000'000);
    EXPECT_FALSE(dev->copyLatestFresh());
  }
}

TEST_F(FrameStore, ClearingDropsThePictureButKeepsItsSize) {
  auto p = picture(1080, 1920);
  dev->storeLatest(p.get());
  forget();
  dev->storeLatest(nullptr);
  EXPECT_FALSE(dev->copyLatestFresh());
  EXPECT_TRUE(dev->hasPicture());
  EXPECT_EQ(dev->followIndex(), 5);
  EXPECT_EQ(kc::retain_count(p.get()), 1);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(notified().empty());
}

TEST_F(FrameStore, AFormatChangeIsLoggedAndNotifiedWithTheNewIndex) {
  auto portrait = picture(1080, 1920);
  dev->storeLatest(portrait.get());
  EXPECT_EQ(lines(), std::vector<std::string>{"picture is now 1080x1920 -> format 5"});
  EXPECT_EQ(notified(), std::vector<int64_t>{5});
  auto again = picture(1080, 1920);
  dev->storeLatest(again.get());  // same size: nothing to tell
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(notified().size(), 1u);
}

TEST_F(FrameStore, AChangeAgainstAnApplicationsPickSaysTheOrientationOverridesIt) {
  set_index(dev->source(), 3);
  forget();
  auto portrait = picture(1080, 1920);
  dev->storeLatest(portrait.get());
  EXPECT_EQ(lines(), std::vector<std::string>{"picture is now 1080x1920 -> format 5 (orientation overrides the app's pick)"});
  EXPECT_EQ(notified(), std::vector<int64_t>{5});
}

// Two feeders store pictures of alternating orientation while readers on other threads ask for
// the follow index, presence, the fresh picture and the effective index, and the clock ticks.
TEST_F(FrameStore, StoresRaceWithReadersAndTicksWithoutTornState) {
  auto landscape = picture(1920, 1080);
  auto portrait = picture(1080, 1920);
  ASSERT_TRUE(dev->source()->start_stream(nullptr));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const int64_t f = dev->followIndex();
      if (f != 1 && f != 5) ++bad;
      if (auto p = dev->copyLatestFresh(); p && p.get() != landscape.get() && p.get() != portrait.get()) ++bad;
      if (const int64_t e = dev->source()->effectiveIndex(); e != 1 && e != 5) ++bad;
      (void)dev->hasPicture();
    }
  });
  std::vector<std::thread> feeders;
  for (int t = 0; t < 2; ++t) {
    feeders.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) dev->storeLatest(((i + t) % 2 == 0 ? landscape : portrait).get());
    });
  }
  for (int i = 0; i < 20; ++i) clock.advance(33'333'333);
  for (auto& f : feeders) f.join();
  stop = true;
  reader.join();
  settle();
  EXPECT_EQ(bad.load(), 0);
  for (int64_t index : notified()) EXPECT_TRUE(index == 1 || index == 5) << index;
  EXPECT_GE(sent().size(), 1u);
  // Only the store and ours hold the pictures once the sent frames are forgotten.
  forget();
  EXPECT_EQ(kc::retain_count(landscape.get()) + kc::retain_count(portrait.get()), 3);
}

}  // namespace
