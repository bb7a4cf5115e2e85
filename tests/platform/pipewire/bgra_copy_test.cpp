// Copying BGRA pictures into buffer blocks: every row lands packed, the chunk says so, and a block
// that cannot hold the picture is left as it was.
#include "kavren/pipewire/bgra_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kavren::pipewire {
namespace {

// A picture whose every byte tells its place, in rows `stride` bytes apart (the padding 0xEE).
std::vector<uint8_t> picture(uint32_t width, uint32_t height, size_t stride) {
  std::vector<uint8_t> bytes(stride * height, 0xEE);
  for (uint32_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < size_t(width) * 4; ++x) bytes[y * stride + x] = uint8_t(y * 31 + x);
  }
  return bytes;
}

TEST(BgraCopy, RowsArrivePackedFromPackedAndPaddedPictures) {
  struct Case {
    uint32_t width, height;
    size_t stride;
  };
  for (const Case c : {Case{4, 3, 16}, Case{4, 3, 64}, Case{1, 1, 4}, Case{1920, 2, 1920 * 4 + 64}}) {
    const std::vector<uint8_t> src = picture(c.width, c.height, c.stride);
    const size_t row = size_t(c.width) * 4;
    std::vector<uint8_t> memory(row * c.height + 8, 0x55);
    spa_chunk chunk{99, 99, 99, 99};
    spa_data block{};
    block.data = memory.data();
    block.maxsize = uint32_t(memory.size());
    block.chunk = &chunk;
    ASSERT_TRUE(write_bgra(block, src.data(), c.stride, c.width, c.height)) << c.width << "x" << c.height;
    EXPECT_EQ(chunk.offset, 0u);
    EXPECT_EQ(chunk.size, row * c.height);
    EXPECT_EQ(chunk.stride, int32_t(row));
    EXPECT_EQ(chunk.flags, 0);
    for (uint32_t y = 0; y < c.height; ++y) {
      ASSERT_EQ(std::vector<uint8_t>(memory.begin() + y * row, memory.begin() + (y + 1) * row),
                std::vector<uint8_t>(src.begin() + y * c.stride, src.begin() + y * c.stride + row))
          << "row " << y << " of " << c.width << "x" << c.height;
    }
    EXPECT_EQ(memory.back(), 0x55) << "nothing past the picture";
  }
}

TEST(BgraCopy, ABlockWithoutRoomOrMemoryIsLeftAsItWas) {
  const std::vector<uint8_t> src = picture(4, 4, 16);
  std::vector<uint8_t> memory(63, 0x55);  // one byte short
  spa_chunk chunk{7, 7, 7, 7};
  spa_data block{};
  block.data = memory.data();
  block.maxsize = uint32_t(memory.size());
  block.chunk = &chunk;
  EXPECT_FALSE(write_bgra(block, src.data(), 16, 4, 4));
  block.data = nullptr;
  block.maxsize = 1 << 20;
  EXPECT_FALSE(write_bgra(block, src.data(), 16, 4, 4));
  EXPECT_EQ(memory, std::vector<uint8_t>(63, 0x55));
  EXPECT_EQ(chunk.size, 7u);
}

}  // namespace
}  // namespace kavren::pipewire
