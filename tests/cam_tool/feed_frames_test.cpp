// One frame's road from the region to the sink's queue: the single copy into a pool buffer with
// padded rows, the sample buffer's timing from the host's fps, a copy overwritten meanwhile, and a
// full queue.
#include <gtest/gtest.h>

#include <climits>

#include "feed_fixture.h"

namespace core = kavren::core;
namespace media = kavren::media;
using Outcome = FeedFrames::Outcome;

namespace {

class FeedFramesTest : public kavren::test::FeedTest {
 protected:
  void SetUp() override {
    FeedTest::SetUp();
    ASSERT_TRUE(open_shm(name_.c_str()));
  }
  kavren::shm::PolledFrame poll() {
    auto frame = shm_poll_frame(last_);
    EXPECT_TRUE(frame.has_value());
    return frame.value_or(kavren::shm::PolledFrame{});
  }
  static core::Ref<media::SampleBuffer> take(media::SimpleQueue* queue) {
    core::Ref<core::Object> o = queue->dequeue();
    return core::Ref<media::SampleBuffer>::retain(core::cast<media::SampleBuffer>(o.get()));
  }

  FeedFrames frames_;
  core::Ref<media::SimpleQueue> queue_ = media::SimpleQueue::make(8);
  uint64_t last_ = 0;
};

TEST_F(FeedFramesTest, TheFrameIsCopiedOnceIntoAPoolBufferAndLastsOneOverFps) {
  const struct {
    int32_t fps;
    int32_t timescale;
  } cases[] = {{30, 30}, {60, 60}, {1, 1}, {240, 240}, {0, 30}, {241, 30}, {-5, 30}, {INT32_MIN, 30}};
  uint8_t stamp = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    host_->set_fps(c.fps);
    ASSERT_TRUE(publish(100, 7, ++stamp));  // rows of 400 bytes, 448 in a pool buffer
    ASSERT_EQ(frames_.send(poll(), shm_fps(), queue_.get()), Outcome::kSent);
    auto sample = take(queue_.get());
    ASSERT_TRUE(sample);
    EXPECT_GT(sample->image_buffer()->bytes_per_row(), 400u);
    EXPECT_TRUE(holds(sample->image_buffer(), 100, 7, stamp));
    const media::SampleTiming& t = sample->timing();
    EXPECT_EQ(t.duration.value, 1);
    EXPECT_EQ(t.duration.timescale, c.timescale);
    EXPECT_TRUE(media::is_valid(t.duration));
    EXPECT_EQ(uint64_t(t.presentation.value), clock.now_ns());  // the host clock, in ns
    EXPECT_EQ(t.presentation.timescale, 1'000'000'000);
    EXPECT_FALSE(media::is_valid(t.decode));
  }
}

TEST_F(FeedFramesTest, ACopyOverwrittenMeanwhileIsSkippedAndAFullQueueDropsTheFrame) {
  ASSERT_TRUE(publish(64, 48, 1));
  const auto first = poll();
  ASSERT_TRUE(publish(64, 48, 2));  // into the other buffer: the copy of frame 1 is still intact
  ASSERT_EQ(frames_.send(first, 30, queue_.get()), Outcome::kSent);
  EXPECT_TRUE(holds(take(queue_.get())->image_buffer(), 64, 48, 1));

  ASSERT_TRUE(publish(64, 48, 3));
  const auto third = poll();
  ASSERT_TRUE(publish(64, 48, 4));
  ASSERT_TRUE(publish(64, 48, 5));  // buffer of frame 3 rewritten
  EXPECT_EQ(frames_.send(third, 30, queue_.get()), Outcome::kSkipped);
  EXPECT_EQ(queue_->count(), 0);

  auto full = media::SimpleQueue::make(1);
  ASSERT_TRUE(publish(64, 48, 6));
  ASSERT_EQ(frames_.send(poll(), 30, full.get()), Outcome::kSent);
  ASSERT_TRUE(publish(64, 48, 7));
  EXPECT_EQ(frames_.send(poll(), 30, full.get()), Outcome::kDropped);
  EXPECT_EQ(full->count(), 1);
  EXPECT_TRUE(holds(take(full.get())->image_buffer(), 64, 48, 6));
}

}  // namespace
