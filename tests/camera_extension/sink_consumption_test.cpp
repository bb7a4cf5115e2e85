// Sink consumption: the loop's start, pace and end, confirmations, a client taking over, and the
// stop that clears the picture.
#include <latch>

#include "extension_fixture.h"
#include "kavren_ids.h"

namespace {

class SinkConsumption : public ExtensionFixture {
 protected:
  cmio::ObjectID device_id() const { return dev->device()->object_id(); }
  cmio::ObjectID sink_id() const { return dev->sink()->stream()->object_id(); }

  // The calling connection's queue on the sink stream.
  kc::Ref<km::SimpleQueue> copy_queue() {
    kc::Ref<km::SimpleQueue> queue;
    EXPECT_EQ(cmio::StreamCopyBufferQueue(sink_id(), nullptr, nullptr, &queue), cmio::kStatusOk);
    return queue;
  }
  void enqueue(km::SimpleQueue* queue, km::PixelBuffer* image) {
    auto s = image != nullptr ? sample(image)
                              : km::SampleBuffer::make_ready_without_image({km::make_time(1, 30), km::host_time_now(),
                                                                            km::kTimeInvalid});
    ASSERT_EQ(queue->enqueue(s), km::kStatusOk);
  }
  bool consuming() {
    bool out = false;
    dev->q()->sync([&] { out = dev->consuming(); });
    return out;
  }
};

TEST_F(SinkConsumption, AStartWithoutAnAuthorisedClientStartsNoLoop) {
  ASSERT_TRUE(dev->sink()->start_stream(nullptr));
  settle();
  EXPECT_TRUE(dev->sinkRunning());
  EXPECT_FALSE(consuming());
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(lines(), std::vector<std::string>{"sink stream started"});
}

TEST_F(SinkConsumption, QueuedBuffersAreTakenBackToBackThenEvery4ms) {
  auto queue = copy_queue();
  auto a = picture(1280, 720), c = picture(1920, 1080);
  enqueue(queue.get(), a.get());
  enqueue(queue.get(), nullptr);  // no image: confirmed, nothing stored
  enqueue(queue.get(), c.get());
  const uint64_t started_at = clock.now_ns();
  ASSERT_EQ(cmio::DeviceStartStream(device_id(), sink_id()), cmio::kStatusOk);
  settle();
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(queue->count(), 0);
  EXPECT_EQ(dev->copyLatestFresh().get(), c.get());
  const auto confirmations = confirmed();
  ASSERT_EQ(confirmations.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(confirmations[i].sequence_number, i);
    EXPECT_EQ(confirmations[i].host_time_ns, started_at);  // when its completion ran
  }
  advance(4 * kMs - 1);
  EXPECT_EQ(requests(), 3u);
  advance(1);
  EXPECT_EQ(requests(), 4u);  // found nothing: the next one 4 ms later
  advance(4 * kMs);
  EXPECT_EQ(requests(), 5u);
  enqueue(queue.get(), a.get());
  advance(4 * kMs);
  EXPECT_EQ(requests(), 6u);
  ASSERT_EQ(confirmed().size(), 4u);
  EXPECT_EQ(confirmed().back().sequence_number, 3u);
  EXPECT_EQ(confirmed().back().host_time_ns, clock.now_ns());
  EXPECT_TRUE(consuming());
}

TEST_F(SinkConsumption, AFailedRequestIsFollowedByTheNext4msLater) {
  // Authorised, but without a buffer queue: the service answers with an error.
  ASSERT_EQ(cmio::DeviceStartStream(device_id(), sink_id()), cmio::kStatusOk);
  settle();
  EXPECT_EQ(requests(), 1u);
  advance(4 * kMs);
  EXPECT_EQ(requests(), 2u);
  EXPECT_TRUE(confirmed().empty());
}

TEST_F(SinkConsumption, AStartWhileTheLoopRunsStartsNoSecondLoop) {
  auto queue = copy_queue();
  cmio::testing::set_consumption_paused(true);
  ASSERT_EQ(cmio::DeviceStartStream(device_id(), sink_id()), cmio::kStatusOk);
  settle();
  ASSERT_EQ(requests(), 1u);  // outstanding
  ASSERT_TRUE(dev->sink()->start_stream(nullptr));  // the service starts a running stream only for a new client
  settle();
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"sink stream started", "sink stream started"}));
  cmio::testing::set_consumption_paused(false);
  settle();
  advance(4 * kMs);
  EXPECT_EQ(requests(), 2u);
}

TEST_F(SinkConsumption, ANewlyAuthorisedClientTakesOverAtTheNextRequest) {
  auto first = copy_queue();
  ASSERT_EQ(cmio::DeviceStartStream(device_id(), sink_id()), cmio::kStatusOk);
  settle();
  auto from_first = picture(1280, 720), from_second = picture(720, 1280);
  {
    cmio::testing::ScopedClient second(kavren::kCamToolSigningId);
    auto queue = copy_queue();
    enqueue(queue.get(), from_second.get());
    ASSERT_EQ(cmio::DeviceStartStream(device_id(), sink_id()), cmio::kStatusOk);
    EXPECT_EQ(dev->sink()->sinkClient().get(), second.client());
    enqueue(first.get(), from_first.get());
    advance(4 * kMs);
    EXPECT_EQ(dev->copyLatestFresh().get(), from_second.get());
    EXPECT_EQ(first->count(), 1);  // the first client is no longer asked
  }
}

// A host restarting its tool: the old feeder's stop and the new feeder's start both reach the
// extension while the device queue is still busy, so the stop's work runs after the new client was
// authorised. The new feeder must go on being consumed.
TEST_F(SinkConsumption, AStopFollowedAtOnceByANewFeedersStartKeepsTheNewFeeder) {
  auto old_queue = copy_queue();
  ASSERT_EQ(cmio::DeviceStartStream(device_id(), sink_id()), cmio::kStatusOk);
  settle();
  std::latch busy(1);
  dev->q()->async([&busy] { busy.wait(); });

  ASSERT_EQ(cmio::DeviceStopStream(device_id(), sink_id()), cmio::kStatusOk);
  cmio::testing::ScopedClient restarted(kavren::kCamToolSigningId);
  auto queue = copy_queue();
  auto p = picture(1280, 720);
  enqueue(queue.get(), p.get());
  ASSERT_EQ(cmio::DeviceStartStream(device_id(), sink_id()), cmio::kStatusOk);
  busy.count_down();
  settle();
  advance(4 * kMs);

  EXPECT_EQ(dev->sink()->sinkClient().get(), restarted.client());
  EXPECT_EQ(queue->count(), 0);
  EXPECT_EQ(dev->copyLatestFresh().get(), p.get());
  EXPECT_TRUE(consuming());
}

TEST_F(SinkConsumption, StopClearsThePictureKeepsTheFormatAndEndsTheLoop) {
  auto queue = copy_queue();
  auto portrait = picture(1080, 1920);
  enqueue(queue.get(), portrait.get());
  ASSERT_EQ(cmio::DeviceStartStream(device_id(), sink_id()), cmio::kStatusOk);
  settle();  // taken and stored
  ASSERT_TRUE(dev->source()->start_stream(nullptr));
  settle();
  EXPECT_EQ(sent().back().image.get(), portrait.get());

  ASSERT_EQ(cmio::DeviceStopStream(device_id(), sink_id()), cmio::kStatusOk);
  settle();
  EXPECT_EQ(lines().back(), "sink stream stopped");
  EXPECT_FALSE(dev->sink()->sinkClient());
  EXPECT_FALSE(dev->copyLatestFresh());
  advance(33'333'333);  // the next tick: the placeholder, still in the last picture's format
  EXPECT_NE(sent().back().image.get(), portrait.get());
  EXPECT_EQ(sent().back().image->width(), 1080);
  EXPECT_EQ(sent().back().image->height(), 1920);
  EXPECT_FALSE(consuming());  // the pass after the stop ended the loop
  const uint64_t after_stop = requests();
  advance(kSecond);
  EXPECT_EQ(requests(), after_stop);
}

TEST_F(SinkConsumption, ACompletionAfterTheStopStillStoresAndConfirms) {
  auto queue = copy_queue();
  cmio::testing::set_consumption_paused(true);
  ASSERT_EQ(cmio::DeviceStartStream(device_id(), sink_id()), cmio::kStatusOk);
  settle();
  auto late = picture(1280, 720);
  enqueue(queue.get(), late.get());
  ASSERT_EQ(cmio::DeviceStopStream(device_id(), sink_id()), cmio::kStatusOk);
  settle();
  cmio::testing::set_consumption_paused(false);
  settle();
  EXPECT_EQ(dev->copyLatestFresh().get(), late.get());
  EXPECT_EQ(confirmed().size(), 1u);
  advance(4 * kMs);
  EXPECT_FALSE(consuming());
}

}  // namespace
