// Pixel buffers, pools and their attributes, format descriptions, sample buffers, simple queues.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "kavren/core/number.h"
#include "kavren/core/string.h"
#include "kavren/media/pixel_buffer.h"
#include "kavren/media/sample_buffer.h"
#include "kavren/media/simple_queue.h"

namespace kc = kavren::core;
namespace km = kavren::media;

// The attributes a pool of BGRA buffers is made with: format, width, height, empty IOSurface entry.
kc::Ref<kc::Dictionary> attributes(int32_t w, int32_t h) {
  // Each temporary value below is released at the end of its statement; the dictionary's own
  // reference keeps it alive.
  kc::Ref<kc::Dictionary> d = kc::Dictionary::make();
  d->set(km::kPixelBufferPixelFormatTypeKey, kc::Number::make(km::kPixelFormatBGRA).get());
  d->set(km::kPixelBufferWidthKey, kc::Number::make(w).get());
  d->set(km::kPixelBufferHeightKey, kc::Number::make(h).get());
  d->set(km::kPixelBufferIOSurfacePropertiesKey, kc::Dictionary::make().get());
  return d;
}

// A row takes four bytes a pixel, rounded up to a multiple of 64. 17 pixels need 68 bytes and get
// 128; 1000 need 4000 and get 4032; 16 and 1920 pixels already end on a boundary, with 64 and 7680
// bytes. Code that walks the rows must step by bytes_per_row, not by width times four.
TEST(PixelBuffer, RowsArePaddedTo64Bytes) {
  const struct {
    int32_t width;
    size_t bytes_per_row;
  } cases[] = {{1, 64}, {16, 64}, {17, 128}, {1000, 4032}, {1080, 4352}, {1920, 7680}};
  for (const auto& c : cases) {
    kc::Ref<km::PixelBuffer> b = km::PixelBuffer::make(c.width, 2);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes_per_row(), c.bytes_per_row) << c.width;
    // The size counts the padding of both rows, the last one included.
    EXPECT_EQ(b->data_size(), 2 * c.bytes_per_row);
  }
  for (auto [w, h] : {std::pair{0, 1}, {1, 0}, {-5, 5}, {km::kMaxPixelBufferSide + 1, 1}}) {
    EXPECT_FALSE(km::PixelBuffer::make(w, h)) << w << "x" << h;
  }
}

TEST(PixelBuffer, BaseAddressOnlyWhileLockedAndMemoryReachableThroughItsFd) {
  kc::Ref<km::PixelBuffer> b = km::PixelBuffer::make(4, 4);
  EXPECT_EQ(b->base_address(), nullptr);
  // Unlocking a buffer that is not locked reports an error instead of passing silently.
  EXPECT_EQ(b->unlock(km::kLockReadWrite), km::kStatusNotLocked);
  ASSERT_EQ(b->lock(km::kLockReadWrite), km::kStatusOk);
  ASSERT_NE(b->base_address(), nullptr);
  b->base_address()[5] = 0xAB;
  // Another mapping of the same fd, as another process would make, sees the pixels.
  void* other = mmap(nullptr, b->data_size(), PROT_READ, MAP_SHARED, b->fd(), 0);
  // mmap reports failure as MAP_FAILED, which is not null, so a null check would miss it.
  ASSERT_NE(other, MAP_FAILED);
  EXPECT_EQ(static_cast<uint8_t*>(other)[5], 0xAB);
  munmap(other, b->data_size());
  EXPECT_EQ(b->unlock(km::kLockReadWrite), km::kStatusOk);
  EXPECT_EQ(b->base_address(), nullptr);
  EXPECT_EQ(b->lock(7), km::kStatusInvalidArgument);
}

TEST(PixelBufferPool, AttributesDecideWhetherAPoolIsMade) {
  EXPECT_TRUE(km::PixelBufferPool::make(nullptr, attributes(1920, 1080).get()));
  EXPECT_FALSE(km::PixelBufferPool::make(nullptr, nullptr));
  // Each row changes one entry of attributes that are otherwise valid, so a refusal can come from
  // that entry alone. The rows cover missing entries, values of the wrong type, another pixel
  // format, sizes below 1, and a width of 2 to the 33rd, which does not fit a 32-bit side.
  const struct {
    const char* key;
    kc::Ref<kc::Object> value;  // replaces the key's value; none removes it
  } broken[] = {
      {km::kPixelBufferPixelFormatTypeKey, nullptr},
      {km::kPixelBufferPixelFormatTypeKey, kc::Number::make(0x34323076)},
      {km::kPixelBufferWidthKey, kc::Number::make(0)},
      {km::kPixelBufferHeightKey, kc::Number::make(-1)},
      {km::kPixelBufferHeightKey, nullptr},
      {km::kPixelBufferWidthKey, kc::String::make("1920")},
      {km::kPixelBufferWidthKey, kc::Number::make(int64_t{1} << 33)},
      {km::kPixelBufferIOSurfacePropertiesKey, kc::Number::make(1)},
  };
  for (const auto& b : broken) {
    kc::Ref<kc::Dictionary> d = attributes(64, 64);
    // A null value removes the key, which is how the first and fifth rows test a missing entry.
    d->set(b.key, b.value.get());
    EXPECT_FALSE(km::PixelBufferPool::make(nullptr, d.get())) << b.key << " " << kc::description(b.value.get());
  }
}

TEST(PixelBufferPool, ReusesReleasedBuffersAndBuffersOutliveThePool) {
  kc::Ref<km::PixelBufferPool> pool = km::PixelBufferPool::make(nullptr, attributes(64, 32).get());
  kc::Ref<km::PixelBuffer> a, b;
  ASSERT_EQ(pool->create_buffer(&a), km::kStatusOk);
  EXPECT_EQ(kc::retain_count(a.get()), 1);
  EXPECT_EQ(a->width(), 64);
  EXPECT_EQ(a->height(), 32);
  // Kept as a number because the buffer is released below; the descriptor later shows whether its
  // memory came back.
  const int fd_a = a->fd();
  ASSERT_EQ(pool->create_buffer(&b), km::kStatusOk);
  EXPECT_NE(b->fd(), fd_a);  // both in use: two memories
  // b is still held, so this is the one memory the pool has free, and the next request has to get
  // it.
  a = nullptr;
  ASSERT_EQ(pool->create_buffer(&a), km::kStatusOk);
  EXPECT_EQ(a->fd(), fd_a);  // the released memory came back
  // b was made by this pool and is still in use, so its memory must not go away with the pool.
  pool = nullptr;
  ASSERT_EQ(b->lock(km::kLockReadWrite), km::kStatusOk);
  b->base_address()[0] = 1;  // still valid without its pool
  b->unlock(km::kLockReadWrite);
}

// A lender answering one scripted loan, with a buffer of the size it is told.
class ScriptedLender final : public km::PixelBufferLender {
 public:
  Loan loan = Loan::kNothingToLend;
  int32_t lent_width = 0;  // 0: the size asked
  kc::Ref<km::PixelBuffer> last;  // held, so that no later buffer takes its address
  // Sets out for kLent only. With lent_width set, the loan has a width other than the one asked
  // for, so the pool has to check what it receives.
  Loan lend(int32_t width, int32_t height, kc::Ref<km::PixelBuffer>* out) override {
    // The assignment runs from right to left: last takes the new buffer and out then shares it, so
    // both hold a reference.
    if (loan == Loan::kLent) *out = last = km::PixelBuffer::make(lent_width != 0 ? lent_width : width, height);
    return loan;
  }
};

// A lent buffer comes from the lender; none free is the allocation threshold; nothing to lend,
// or a lent buffer of the wrong size, leaves the pool to its own memory.
TEST(PixelBufferPool, ALenderSuppliesItsBuffersWhileItHasSome) {
  using Loan = km::PixelBufferLender::Loan;
  // The pool is 64 by 32, so the last row lends a buffer one pixel too wide. That must end as an
  // ordinary success from the pool's own memory, not as an error.
  const struct {
    Loan loan;
    int32_t lent_width;
    km::Status status;
    bool lent;  // the buffer is the lender's
  } cases[] = {
      {Loan::kLent, 0, km::kStatusOk, true},
      {Loan::kNoneFree, 0, km::kStatusWouldExceedAllocationThreshold, false},
      {Loan::kNothingToLend, 0, km::kStatusOk, false},
      {Loan::kLent, 65, km::kStatusOk, false},
  };
  for (const auto& c : cases) {
    // The test keeps its own share of the lender, so it can set the script before the pool exists
    // and read last after the request.
    auto lender = std::make_shared<ScriptedLender>();
    lender->loan = c.loan;
    lender->lent_width = c.lent_width;
    kc::Ref<km::PixelBufferPool> pool = km::PixelBufferPool::make(nullptr, attributes(64, 32).get(), lender);
    ASSERT_TRUE(pool);
    kc::Ref<km::PixelBuffer> out;
    EXPECT_EQ(pool->create_buffer(&out), c.status) << int(c.loan) << " " << c.lent_width;
    if (c.status != km::kStatusOk) {
      // A refused request leaves out empty, so the size checks below must be skipped.
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 64);
    EXPECT_EQ(out->height(), 32);
    // Compares objects, not contents. With nothing to lend, last is null and out is not; in the
    // last row, last holds the rejected 65-pixel buffer. Both must compare as different.
    EXPECT_EQ(out.get() == lender->last.get(), c.lent) << int(c.loan) << " " << c.lent_width;
  }
}

TEST(SampleBuffer, HoldsItsImageAndRefusesAMismatchedDescription) {
  kc::Ref<km::PixelBuffer> image = km::PixelBuffer::make(1280, 720);
  kc::Ref<km::FormatDescription> desc = km::FormatDescription::make_for_image(image.get());
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->dimensions().width, 1280);
  EXPECT_EQ(desc->dimensions().height, 720);
  EXPECT_EQ(desc->pixel_format(), km::kPixelFormatBGRA);
  // The presentation time is 5 units of a billionth of a second, 5 ns. The decode time is invalid,
  // and the sample is still made.
  const km::SampleTiming timing{km::make_time(1, 30), {5, 1'000'000'000, km::kTimeFlagValid, 0}, km::kTimeInvalid};
  kc::Ref<km::SampleBuffer> sample = km::SampleBuffer::make_ready(image.get(), desc.get(), timing);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->image_buffer(), image.get());
  // The local reference and the sample's make two. The description is alive as well, so it holds
  // no reference to the image.
  EXPECT_EQ(kc::retain_count(image.get()), 2);
  EXPECT_EQ(sample->timing().presentation.value, 5);
  EXPECT_FALSE(km::is_valid(sample->timing().decode));
  sample = nullptr;
  EXPECT_EQ(kc::retain_count(image.get()), 1);

  kc::Ref<km::FormatDescription> other = km::FormatDescription::make_video(km::kPixelFormatBGRA, 1920, 1080);
  // The description says 1920x1080 and the image is 1280x720, so no sample is made.
  EXPECT_FALSE(km::SampleBuffer::make_ready(image.get(), other.get(), timing));
  EXPECT_FALSE(km::SampleBuffer::make_ready(nullptr, desc.get(), timing));
  EXPECT_FALSE(km::SampleBuffer::make_ready(image.get(), nullptr, timing));
  EXPECT_FALSE(km::FormatDescription::make_video(km::kPixelFormatBGRA, 0, 1080));
  EXPECT_EQ(km::SampleBuffer::make_ready_without_image(timing)->image_buffer(), nullptr);
}

// enqueue works on the caller's own reference: it empties it when the element is taken and leaves
// it alone when the queue is full. A caller can therefore tell from the variable who must release
// the sample.
TEST(SimpleQueue, EnqueueHandsOverTheReferenceOnlyOnSuccess) {
  EXPECT_FALSE(km::SimpleQueue::make(0));
  kc::Ref<km::SimpleQueue> q = km::SimpleQueue::make(2);
  int handled = 0;  // the enqueue handler runs for elements taken only
  q->set_enqueue_handler([&] { ++handled; });
  kc::Ref<km::PixelBuffer> image = km::PixelBuffer::make(8, 8);
  kc::Ref<km::FormatDescription> desc = km::FormatDescription::make_for_image(image.get());
  // Every sample holds a reference to the one image, so the image's count at the end shows whether
  // a sample was leaked.
  auto sample = [&] { return km::SampleBuffer::make_ready(image.get(), desc.get(), {}); };

  kc::Ref<km::SampleBuffer> first = sample(), second = sample(), third = sample();
  // Saved for the order check below, because enqueue is about to empty first. It owns nothing.
  km::SampleBuffer* first_raw = first.get();
  EXPECT_EQ(q->enqueue(first), km::kStatusOk);
  EXPECT_FALSE(first);  // the queue holds it now
  EXPECT_EQ(q->enqueue(second), km::kStatusOk);
  EXPECT_EQ(q->count(), 2);
  EXPECT_EQ(q->capacity(), 2);
  EXPECT_EQ(q->enqueue(third), km::kStatusQueueFull);
  ASSERT_TRUE(third);  // refused: still the caller's
  EXPECT_EQ(kc::retain_count(third.get()), 1);
  kc::Ref<km::SampleBuffer> none;
  EXPECT_EQ(q->enqueue(none), km::kStatusInvalidArgument);
  // Four calls were made; the full queue and the empty reference did not reach the handler.
  EXPECT_EQ(handled, 2);

  kc::Ref<kc::Object> taken = q->dequeue();
  EXPECT_EQ(taken.get(), static_cast<kc::Object*>(first_raw));  // first in, first out
  EXPECT_EQ(kc::retain_count(taken.get()), 1);                   // the consumer's reference
  // dequeue returns the base type, so a consumer has to cast before it can use the sample.
  EXPECT_NE(kc::cast<km::SampleBuffer>(taken.get()), nullptr);
  EXPECT_EQ(q->count(), 1);
  q = nullptr;  // releases the element still queued
  taken = nullptr;
  third = nullptr;
  // The first sample went with taken, the second with the queue and the third by hand, which
  // leaves the local reference alone.
  EXPECT_EQ(kc::retain_count(image.get()), 1);
}
