// The whole road in one process: a viewer opens the camera and receives the placeholder, the
// camera tool's connection feeds the sink, the viewer receives the fed pictures, then the
// placeholder again once the last one is two seconds old.
#include <cstring>

#include "extension_fixture.h"
#include "kavren_ids.h"

namespace {

using WholeRoad = ExtensionFixture;

constexpr uint64_t kTick = 33'333'333;

// The newest frame the receiver's queue holds (older ones are dropped).
kc::Ref<km::SampleBuffer> newest(km::SimpleQueue* queue) {
  kc::Ref<km::SampleBuffer> last;
  while (kc::Ref<kc::Object> o = queue->dequeue()) {
    if (auto* s = kc::cast<km::SampleBuffer>(o.get())) last = kc::Ref<km::SampleBuffer>::retain(s);
  }
  return last;
}

bool is_placeholder(const km::SampleBuffer* s, int32_t w, int32_t h) {
  km::PixelBuffer* image = s->image_buffer();
  if (image->width() != w || image->height() != h) return false;
  image->lock(km::kLockReadOnly);
  uint32_t corner;
  std::memcpy(&corner, image->base_address() + (h - 1) * image->bytes_per_row() + (w - 1) * 4, 4);
  image->unlock(km::kLockReadOnly);
  return corner == 0xFF141A22u;
}

void count_taken(cmio::ObjectID, void*, void* ref_con) { ++*static_cast<std::atomic<int>*>(ref_con); }

TEST_F(WholeRoad, FedPicturesReachTheViewerThenThePlaceholderOnceTwoSecondsOld) {
  const cmio::ObjectID device = dev->device()->object_id();
  const cmio::ObjectID source = dev->source()->stream()->object_id();
  const cmio::ObjectID sink = dev->sink()->stream()->object_id();

  kc::Ref<km::SimpleQueue> viewer;
  ASSERT_EQ(cmio::StreamCopyBufferQueue(source, nullptr, nullptr, &viewer), cmio::kStatusOk);
  ASSERT_EQ(cmio::DeviceStartStream(device, source), cmio::kStatusOk);
  settle();
  auto frame = newest(viewer.get());
  ASSERT_TRUE(frame);
  EXPECT_TRUE(is_placeholder(frame.get(), 1920, 1080));

  cmio::testing::ScopedClient tool(kavren::kCamToolSigningId);
  std::atomic<int> taken{0};
  kc::Ref<km::SimpleQueue> feed;
  ASSERT_EQ(cmio::StreamCopyBufferQueue(sink, count_taken, &taken, &feed), cmio::kStatusOk);
  ASSERT_EQ(cmio::DeviceStartStream(device, sink), cmio::kStatusOk);
  settle();

  // Each picture: queued, taken within 4 ms, sent at the next tick as it is (its size is the
  // effective format's: 1920 x 1080 first, then the portrait picture switches the format to 5).
  kc::Ref<km::PixelBuffer> fed[] = {picture(1920, 1080, 0xFF102030), picture(1080, 1920, 0xFF405060)};
  for (auto& p : fed) {
    auto s = sample(p.get());
    ASSERT_EQ(feed->enqueue(s), cmio::kStatusOk);
    advance(4 * kMs);
    advance(kTick);
    frame = newest(viewer.get());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image_buffer(), p.get());
    EXPECT_EQ(uint64_t(frame->timing().presentation.value), sent().back().host_time_ns);
  }
  EXPECT_EQ(taken.load(), 2);
  ASSERT_EQ(confirmed().size(), 2u);
  EXPECT_EQ(confirmed()[0].sequence_number, 0u);
  EXPECT_EQ(confirmed()[1].sequence_number, 1u);
  EXPECT_EQ(notified(), std::vector<int64_t>{5});

  advance(2 * kSecond);
  frame = newest(viewer.get());
  ASSERT_TRUE(frame);
  EXPECT_TRUE(is_placeholder(frame.get(), 1080, 1920));
}

}  // namespace
