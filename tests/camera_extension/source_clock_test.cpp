// The source clock: interval and leeway per frame duration, what each tick sends, restart and stop.
#include "extension_fixture.h"

namespace {

using SourceClock = ExtensionFixture;

// Starts the source stream as the service would.
void start(KRDeviceSource* dev) { ASSERT_TRUE(dev->source()->start_stream(nullptr)); }

TEST_F(SourceClock, IntervalAndLeewayFollowTheFrameDuration) {
  const struct {
    km::Time duration;
    uint64_t interval_ns;
    const char* line;
  } cases[] = {
      {km::make_time(1, 30), 33'333'333, "source stream started (30.0 fps)"},
      {km::make_time(1, 60), 16'666'666, "source stream started (60.0 fps)"},
      {km::make_time(1, 15), 66'666'666, "source stream started (15.0 fps)"},
      {km::make_time(1, 24), 41'666'666, "source stream started (24.0 fps)"},
      {km::make_time(1, 1), 33'333'333, "source stream started (30.0 fps)"},
      {km::make_time(3, 2), 33'333'333, "source stream started (30.0 fps)"},
  };
  for (const auto& c : cases) {
    dev->source()->setFrameDuration(c.duration);
    forget();
    start(dev);
    settle();
    dev->q()->sync([&] {
      ASSERT_NE(dev->timer(), nullptr);
      EXPECT_EQ(dev->timer()->interval_ns(), c.interval_ns) << c.line;
      EXPECT_EQ(dev->timer()->leeway_ns(), c.interval_ns / 20) << c.line;
    });
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    // Frames carry the stored duration, also when the clock runs at its own rate.
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent().back().duration.value, c.duration.value);
    EXPECT_EQ(sent().back().duration.timescale, c.duration.timescale);
  }
}

TEST_F(SourceClock, TicksSendThePlaceholderOfTheEffectiveFormatAtTheClocksRate) {
  start(dev);
  settle();  // the first tick fires at once
  advance(33'333'333);
  advance(33'333'333);
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.image->width(), 1920);
    EXPECT_EQ(f.image->height(), 1080);
    EXPECT_EQ(f.image.get(), frames[0].image.get());  // the same placeholder every time
    EXPECT_EQ(f.presentation.timescale, 1'000'000'000);
    EXPECT_EQ(uint64_t(f.presentation.value), f.host_time_ns);
    EXPECT_EQ(f.duration.timescale, 30);
  }
  EXPECT_EQ(frames[1].host_time_ns - frames[0].host_time_ns, 33'333'333u);

  // An application's pick of format 3 without a picture: 3840 x 2160 placeholders.
  set_index(dev->source(), 3);
  advance(33'333'333);
  EXPECT_EQ(sent().back().image->width(), 3840);
  EXPECT_EQ(sent().back().image->height(), 2160);
}

TEST_F(SourceClock, AFreshPictureIsSentItselfUntilItIsTwoSecondsOld) {
  start(dev);
  settle();
  auto p = picture(1920, 1080);
  dev->storeLatest(p.get());
  advance(33'333'333);
  EXPECT_EQ(sent().back().image.get(), p.get());
  advance(2 * kSecond);  // the picture is now 2.03 s old
  EXPECT_NE(sent().back().image.get(), p.get());
  EXPECT_EQ(sent().back().image->width(), 1920);
}

TEST_F(SourceClock, ADurationChangeOrASecondStartLeavesOneTimerAtTheCurrentDuration) {
  start(dev);
  settle();
  kc::Ref<kavren::dispatch::Timer> first;
  dev->q()->sync([&] { first = kc::Ref<kavren::dispatch::Timer>::retain(const_cast<kavren::dispatch::Timer*>(dev->timer())); });
  set_duration(dev->source(), km::make_time(1, 24));
  settle();
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"source stream started (30.0 fps)", "source stream started (24.0 fps)"}));
  start(dev);  // a second start while running
  settle();
  EXPECT_EQ(lines().size(), 3u);
  const size_t before = sent().size();
  advance(41'666'666);
  EXPECT_EQ(sent().size(), before + 1);  // one timer ticking, not two
}

TEST_F(SourceClock, AfterStopNoTickSendsAnything) {
  start(dev);
  settle();
  ASSERT_TRUE(dev->source()->stop_stream(nullptr));
  settle();
  EXPECT_EQ(lines().back(), "source stream stopped");
  EXPECT_FALSE(dev->sourceRunning());
  const size_t before = sent().size();
  dev->q()->sync([&] {
    EXPECT_EQ(dev->timer(), nullptr);
    dev->tick();  // as a tick that was queued before the stop
  });
  advance(kSecond);
  EXPECT_EQ(sent().size(), before);
}

}  // namespace
