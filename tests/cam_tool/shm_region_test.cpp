// The region operations on an anonymous mapping of the region's size: publication, polling,
// intactness, status fields and the stop request.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "shm.h"

using kavren::shm::Region;

namespace {

class ShmRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An anonymous mapping starts zeroed, so the counter, flags, dimensions and message are all 0
    // until a test sets them.
    void* p = mmap(nullptr, kavren::shm::kRegionSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    g_shm = static_cast<Region*>(p);
    g_shm->header.magic = kavren::shm::kMagic;
    g_shm->header.version = kavren::shm::kVersion;
  }
  void TearDown() override {
    munmap(g_shm, kavren::shm::kRegionSize);
    // The pointer is global. The test without a region, at the end, asserts that it is null, so it
    // must not be left pointing at unmapped memory.
    g_shm = nullptr;
  }
  // Tests read through raw byte offsets to pin the layout itself; going through the struct's
  // fields would hide a field that moved.
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(g_shm); }
  template <typename T>
  T at(size_t offset) {
    // Copying the bytes out avoids reading them through a pointer of another type.
    T v;
    std::memcpy(&v, bytes() + offset, sizeof v);
    return v;
  }
};

TEST_F(ShmRegionTest, WriterFillsTheOtherBufferAndPublishesTheNextCounter) {
  // The counter's parity names the buffer. From 7 the next value is 8, even, so the frame goes to
  // buffer 0 at byte 4096; the one after is 9, odd, and goes to buffer 1.
  g_shm->header.seq = 7;
  std::vector<uint8_t> px(4 * 3 * 2, 0xAB);
  ASSERT_TRUE(shm_put_frame(px.data(), 3, 2, 12));
  EXPECT_EQ(at<uint64_t>(8), 8u);
  EXPECT_EQ(at<int32_t>(16), 3);  // width0
  EXPECT_EQ(at<int32_t>(20), 2);  // height0
  EXPECT_EQ(bytes()[4096], 0xAB);
  // A 3x2 frame takes 3 * 2 * 4 = 24 bytes, so offset 23 is its last.
  EXPECT_EQ(bytes()[4096 + 23], 0xAB);

  ASSERT_TRUE(shm_put_frame(px.data(), 2, 3, 8));
  EXPECT_EQ(at<uint64_t>(8), 9u);
  EXPECT_EQ(at<int32_t>(24), 2);  // width1
  EXPECT_EQ(at<int32_t>(28), 3);  // height1
  // Buffer 1 follows buffer 0: 4096 + 3840 * 2160 * 4 = 33,181,696.
  EXPECT_EQ(bytes()[33'181'696], 0xAB);
}

TEST_F(ShmRegionTest, WriterPacksPaddedSourceRows) {
  // Two rows of 2 pixels from a source with 16 bytes per row: the padding is left behind.
  std::vector<uint8_t> src(32);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(shm_put_frame(src.data(), 2, 2, 16));
  // The counter starts at 0, so the first frame is number 1 and lands in buffer 1.
  const uint8_t* b1 = g_shm->buffer[1];
  EXPECT_EQ(0, std::memcmp(b1, src.data(), 8));
  // The second row starts at byte 16 in the source but at byte 8 in the region.
  EXPECT_EQ(0, std::memcmp(b1 + 8, src.data() + 16, 8));
}

struct SizeCase {
  int32_t w, h;
  bool fits;
};

TEST_F(ShmRegionTest, BothSidesAcceptExactlyTheFramesThatFit) {
  // The limit is on the pixel count, 3840 * 2160 = 8,294,400, not on either side. The product
  // alone can't decide: -1 * -1 is 1, and 65536 * 65536 is 2^32, which wraps to 0 in 32 bits.
  const SizeCase cases[] = {
      {3840, 2160, true},  {8'294'400, 1, true}, {1080, 1920, true}, {1, 1, true},
      {3841, 2160, false}, {0, 100, false},      {100, 0, false},    {-1, -1, false},
      {8'294'401, 1, false}, {65536, 65536, false}, {INT32_MIN, 2, false},
  };
  static std::vector<uint8_t> big(kavren::shm::kBufferSize, 0x11);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const uint64_t before = g_shm->header.seq;
    // For a negative width the stride wraps to a huge number, so the size has to be refused before
    // any row is read.
    EXPECT_EQ(shm_put_frame(big.data(), c.w, c.h, static_cast<size_t>(c.w) * 4), c.fits);
    EXPECT_EQ(g_shm->header.seq, c.fits ? before + 1 : before);

    // The reader judges whatever dimensions stand in the buffer, whoever wrote them.
    const uint64_t s = g_shm->header.seq + 1;
    // The next counter may be even or odd, so both buffers get the dimensions.
    g_shm->header.width0 = g_shm->header.width1 = c.w;
    g_shm->header.height0 = g_shm->header.height1 = c.h;
    g_shm->header.seq = s;
    // One behind the counter, so the poll sees exactly one new frame.
    uint64_t last = s - 1;
    auto frame = shm_poll_frame(last);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->valid, c.fits);
    EXPECT_EQ(last, s);  // consumed even when invalid
  }
  EXPECT_FALSE(shm_put_frame(nullptr, 2, 2, 8));
}

TEST_F(ShmRegionTest, ReaderSkipsToTheLatestFrame) {
  g_shm->header.seq = 8;
  uint64_t last = 8;
  EXPECT_FALSE(shm_poll_frame(last).has_value());

  // From 8 to 11, frames 9 and 10 are passed over. 11 is odd, so the reader takes the dimensions
  // of buffer 1.
  g_shm->header.seq = 11;
  g_shm->header.width1 = 4;
  g_shm->header.height1 = 3;
  auto frame = shm_poll_frame(last);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->seq, 11u);
  EXPECT_EQ(frame->buffer, 1);
  EXPECT_EQ(frame->width, 4);
  EXPECT_EQ(frame->height, 3);
  EXPECT_TRUE(frame->valid);
  EXPECT_EQ(last, 11u);
  EXPECT_FALSE(shm_poll_frame(last).has_value());
}

TEST_F(ShmRegionTest, CopyIsIntactWhenTheCounterMovedAtMostOnce) {
  std::vector<uint8_t> px(4 * 4 * 2, 0x5A);
  g_shm->header.seq = 7;
  ASSERT_TRUE(shm_put_frame(px.data(), 4, 2, 16));  // publishes 8
  uint64_t last = 7;
  auto frame = shm_poll_frame(last);
  ASSERT_TRUE(frame.has_value());

  // Destination rows of 32 bytes: the copy fills 16 of each and leaves the padding alone.
  const struct {
    uint64_t seq_after;
    bool intact;
  } cases[] = {{8, true}, {9, true}, {10, false}, {5, false}};
  // Frame 8 sits in buffer 0. At 9 the writer has filled buffer 1, so the copy stands; at 10 it
  // has reused buffer 0. A counter that went backwards, 5, also counts as not intact.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq_after);
    std::vector<uint8_t> dst(32 * 2, 0xEE);
    g_shm->header.seq = c.seq_after;
    EXPECT_EQ(shm_copy_frame(*frame, dst.data(), 32), c.intact);
    // The pixels are copied whatever the verdict, so a caller must check the result before using
    // them.
    EXPECT_EQ(dst[0], 0x5A);
    EXPECT_EQ(dst[15], 0x5A);
    EXPECT_EQ(dst[16], 0xEE);
    EXPECT_EQ(dst[32], 0x5A);
  }
}

TEST_F(ShmRegionTest, SetStateWritesCodeThenMessageCutAfter255Bytes) {
  // Filling the field with a nonzero letter first means the NUL at byte 319 (64 + 255) must have
  // been written by set_state.
  std::memset(g_shm->header.message, 'x', sizeof g_shm->header.message);
  set_state(2, std::string(300, 'a').c_str());
  EXPECT_EQ(at<int32_t>(36), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes() + 64)), std::string(255, 'a'));
  EXPECT_EQ(bytes()[319], 0);

  set_state(1, "ok");
  EXPECT_STREQ(reinterpret_cast<char*>(bytes() + 64), "ok");
  EXPECT_EQ(bytes()[67], 'a');  // bytes after the NUL keep older content

  // A null message still sets the code and leaves an empty string.
  set_state(4, nullptr);
  EXPECT_EQ(at<int32_t>(36), 4);
  EXPECT_EQ(bytes()[64], 0);
}

TEST_F(ShmRegionTest, CutMayFallInsideAMultiByteCharacter) {
  std::string text(254, 'a');
  text += "\xC3\xA9";  // é: its second byte is byte 256
  set_state(1, text.c_str());
  // Of the 256 bytes, 255 are kept: 254 letters and the first byte of the é. A reader of the
  // message must therefore cope with incomplete UTF-8 at its end.
  EXPECT_EQ(static_cast<uint8_t>(bytes()[64 + 254]), 0xC3);
  EXPECT_EQ(bytes()[319], 0);
}

TEST_F(ShmRegionTest, StopRequestIsBitZeroWhateverTheOtherBits) {
  const struct {
    uint32_t flags;
    bool stop;
  } cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {0xFFFFFFFF, true},
               {0xFFFFFFFE, false}};
  for (const auto& c : cases) {
    g_shm->header.flags = c.flags;
    EXPECT_EQ(shm_stop_requested(), c.stop) << c.flags;
  }
}

TEST_F(ShmRegionTest, HeartbeatIsWallClockSeconds) {
  const double before = static_cast<double>(time(nullptr));
  shm_heartbeat();
  const double hb = at<double>(40);
  // The upper bound is loose so that a slow machine doesn't fail the test.
  EXPECT_GE(hb, before);
  EXPECT_LT(hb, before + 60);
}

TEST(ShmUnmapped, OperationsDoNothingWithoutARegion) {
  ASSERT_EQ(g_shm, nullptr);
  uint8_t px[16] = {};
  uint64_t last = 0;
  set_state(1, "x");
  shm_heartbeat();
  EXPECT_FALSE(shm_stop_requested());
  EXPECT_FALSE(shm_put_frame(px, 2, 2, 8));
  EXPECT_FALSE(shm_poll_frame(last).has_value());
  // The frame claims to be valid and the destination is large enough for it, so only the missing
  // region can make the copy fail.
  EXPECT_FALSE(shm_copy_frame({1, 1, 2, 2, true}, px, 8));
}

}  // namespace
