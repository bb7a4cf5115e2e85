// The publish stamp survives an unchanged picture and is never misread from a changed one.
#include "frame_stamp.h"

#include <gtest/gtest.h>

#include <vector>

namespace kh = kavren::host;

namespace {

std::vector<uint8_t> grey_row(int width) { return std::vector<uint8_t>(size_t(width) * 4, 0x80); }

TEST(FrameStamp, ReadsBackWhatWasWritten) {
  auto row = grey_row(1920);
  const kh::FrameStamp stamp{4'000'000'001u, 0x0123'4567'89AB'CDEFull};
  ASSERT_TRUE(kh::write_frame_stamp(row.data(), 1920, stamp));
  auto read = kh::read_frame_stamp(row.data(), 1920);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->frame, stamp.frame);
  EXPECT_EQ(read->publish_ns, stamp.publish_ns);
  EXPECT_EQ(row[size_t(kh::kStampPixels) * 4], 0x80);  // nothing past the stamp is touched
}

TEST(FrameStamp, TooNarrowAPictureCarriesNone) {
  auto row = grey_row(kh::kStampPixels - 1);
  EXPECT_FALSE(kh::write_frame_stamp(row.data(), kh::kStampPixels - 1, {1, 2}));
  EXPECT_EQ(row, grey_row(kh::kStampPixels - 1));
  EXPECT_FALSE(kh::read_frame_stamp(row.data(), kh::kStampPixels - 1));
}

// A letterbox bar, a picture without a stamp, or one changed byte: no stamp is read.
TEST(FrameStamp, AChangedStampIsNotRead) {
  auto black = std::vector<uint8_t>(64 * 4, 0);
  for (size_t i = 3; i < black.size(); i += 4) black[i] = 255;
  EXPECT_FALSE(kh::read_frame_stamp(black.data(), 64));
  EXPECT_FALSE(kh::read_frame_stamp(grey_row(64).data(), 64));
  for (size_t byte : {size_t(0), size_t(9), size_t(16), size_t(33)}) {
    auto row = grey_row(64);
    ASSERT_TRUE(kh::write_frame_stamp(row.data(), 64, {7, 123456789}));
    row[byte] ^= 0x01;
    EXPECT_FALSE(kh::read_frame_stamp(row.data(), 64)) << "byte " << byte;
  }
}

}  // namespace
