// Where the sink finds a picture in a feeder's buffer: every refusal, the wrapping cases among them,
// and the pictures it accepts, with the sink's own limits.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "format_pods.h"
#include "kavren/media/pixel_buffer.h"
#include "picture_geometry.h"

namespace kavren::cmio::pipewire {
namespace {

// A refusal text below spells these out as 8294400 pixels, which is 3840 x 2160, and 16384 a side.
// The two work apart: 4000x3000 has short sides but 12000000 pixels, while 16384x1 has few pixels
// and the longest side allowed.
const PictureLimits kSinkLimits{kPictureMaxPixels, uint32_t(media::kMaxPixelBufferSide)};

// A buffer holding exactly one w x h picture with packed rows, its format's size.
BufferGeometry packed(uint32_t w, uint32_t h) {
  // All four sizes agree, so a case built from this fails only for what it changes afterwards. For
  // 64x64 the stride is 256 and both the chunk and its memory are 16384 bytes, the numbers many
  // refusals below are worked from.
  BufferGeometry g;
  g.format_width = w;
  g.format_height = h;
  g.chunk_stride = int32_t(w * 4);
  g.chunk_size = w * h * 4;
  g.mapped_size = g.chunk_size;
  return g;
}

// A buffer of the largest format whose crop metadata gives the picture, as the camera tool sends it.
BufferGeometry cropped(int32_t x, int32_t y, uint32_t w, uint32_t h, int32_t stride) {
  // The chunk and memory keep the full 3840x2160 size of 33177600 bytes whatever the crop, so a
  // small crop has ample room and a refusal comes from its position, size or stride.
  BufferGeometry g = packed(uint32_t(kLargestFormat.width), uint32_t(kLargestFormat.height));
  g.has_crop = true;
  g.crop_x = x;
  g.crop_y = y;
  g.crop_width = w;
  g.crop_height = h;
  // A stride of 0 stands for packed rows, and locate_picture has to work out the length itself: an
  // accepted 1080x1920 crop at 0,0 comes back with 4320.
  g.chunk_stride = stride;
  return g;
}

// Takes the buffer by value and returns the changed copy, so a table entry can be written as one
// expression that names only the field it spoils.
template <typename Change>
BufferGeometry with(BufferGeometry g, Change change) {
  change(g);
  return g;
}

// One table entry: the label printed on failure, the buffer handed in, and the text its refusal
// must begin with.
struct Refused {
  const char* what;
  BufferGeometry buffer;
  const char* refusal;  // the start of the reason given
};

TEST(PictureGeometry, EveryBufferThatCannotHoldItsPictureIsRefusedWithItsReason) {
  constexpr int32_t k2p31 = INT32_MIN;  // a stride of 2^31 as a chunk's signed field holds it
  // Most entries break one rule, and the order runs from picture size and position to stride,
  // chunk size and memory. The large values aim at 32-bit arithmetic: UINT32_MAX squared wraps to
  // 1, which would pass as a pixel count, and two rows of stride 2147483644 need 2147483644 + 256
  // = 2147483900 bytes, beyond INT32_MAX. The crop at row 2159 needs 2161 rows of 15360 bytes,
  // 33192960, where the chunk has 33177600.
  const Refused cases[] = {
      {"a zero format and no crop", packed(0, 0), "picture size 0x0 is outside 1 to 8294400 pixels, 16384 a side"},
      {"a crop left of the buffer", cropped(-1, 0, 16, 16, 0), "picture position -1,0 is outside its buffer"},
      {"a crop above the buffer", cropped(0, INT32_MIN, 16, 16, 0), "picture position 0,-2147483648 is outside"},
      {"a crop of no height", cropped(0, 0, 16, 0, 0), "picture size 16x0 is outside"},
      {"a crop wider than a side may be", cropped(0, 0, 16385, 1, 0), "picture size 16385x1 is outside"},
      {"a crop of too many pixels", cropped(0, 0, 4000, 3000, 0), "picture size 4000x3000 is outside"},
      {"a crop of 2^32-1 squared", cropped(0, 0, UINT32_MAX, UINT32_MAX, 0), "picture size 4294967295x4294967295"},
      // The rows of these start 2^33 bytes in; their needed size once wrapped to 0.
      {"a crop at 2^31-w, 2^31-1 with stride 0, w 16", cropped(INT32_MAX - 15, INT32_MAX, 16, 1, 0),
       "picture 16x1 at 2147483632,2147483647 reaches past 16384 pixels a side"},
      {"a crop at 2^31-w, 2^31-1 with stride 0, w 16384", cropped(INT32_MAX - 16383, INT32_MAX, 16384, 1, 0),
       "picture 16384x1 at 2147467264,2147483647 reaches past"},
      {"a crop one pixel past the side", cropped(1, 0, 16384, 1, 0), "picture 16384x1 at 1,0 reaches past"},
      {"a crop one row past the side", cropped(0, 16381, 4, 4, 0), "picture 4x4 at 0,16381 reaches past"},
      {"a negative stride", with(packed(64, 64), [](auto& g) { g.chunk_stride = -256; }), "row stride -256 is negative"},
      {"a stride of 2^31", with(packed(64, 64), [&](auto& g) { g.chunk_stride = k2p31; }),
       "row stride -2147483648 is negative"},
      {"a stride of 2^32-4", with(packed(64, 64), [](auto& g) { g.chunk_stride = -4; }), "row stride -4 is negative"},
      {"a stride shorter than a row", with(packed(64, 64), [](auto& g) { g.chunk_stride = 252; }),
       "row stride 252 does not hold 64 BGRA pixels"},
      {"a stride shorter than the crop's right edge", cropped(8, 0, 64, 64, 256), "row stride 256 does not hold 72"},
      {"a stride not in whole pixels", with(packed(64, 64), [](auto& g) { g.chunk_stride = 258; }),
       "row stride 258 does not hold 64 BGRA pixels"},
      {"a stride near 2^31 for two rows", with(packed(64, 2), [](auto& g) { g.chunk_stride = INT32_MAX - 3; }),
       "it holds 512 bytes, a 64x2 picture at 0,0 with row stride 2147483644 needs 2147483900"},
      {"a chunk of no bytes", with(packed(64, 64), [](auto& g) { g.chunk_size = 0; }), "it holds 0 bytes"},
      {"a chunk one row short", with(packed(64, 64), [](auto& g) { g.chunk_size -= 256; }),
       "it holds 16128 bytes, a 64x64 picture at 0,0 with row stride 256 needs 16384"},
      {"a chunk one byte short of the last pixel", with(packed(64, 64), [](auto& g) { g.chunk_size -= 1; }),
       "it holds 16383 bytes"},
      {"a crop past the chunk's rows", cropped(0, 2159, 3840, 2, 0), "it holds 33177600 bytes"},
      {"a chunk offset past the end", with(packed(64, 64), [](auto& g) { g.chunk_offset = g.chunk_size; }),
       "its picture from chunk offset 16384 lies outside its 16384 bytes of memory"},
      {"a chunk offset of 2^32-1", with(packed(64, 64), [](auto& g) { g.chunk_offset = UINT32_MAX; }),
       "its picture from chunk offset 4294967295 lies outside"},
      {"a chunk that ends one byte past the memory", with(packed(64, 64), [](auto& g) { g.chunk_offset = 1; }),
       "its picture from chunk offset 1 lies outside"},
      {"a chunk larger than its memory", with(packed(64, 64), [](auto& g) { g.mapped_size = 16383; }),
       "its picture from chunk offset 0 lies outside its 16383 bytes"},
      {"no memory at all", with(packed(64, 64), [](auto& g) { g.mapped_size = 0; }), "its picture from chunk offset 0"},
  };
  for (const Refused& c : cases) {
    const LocatedPicture located = locate_picture(c.buffer, kSinkLimits);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An accepted buffer fails it too, since its refusal is empty and the search gives npos.
    EXPECT_EQ(located.refusal.rfind(c.refusal, 0), 0u) << c.what << ": " << located.refusal;
  }
}

// The expected picture is listed as width, height, stride and the byte offset of its first pixel
// within the mapped memory.
struct Accepted {
  const char* what;
  BufferGeometry buffer;
  PictureSpan picture;
};

TEST(PictureGeometry, APictureThatFitsIsFoundWhereItsRowsBegin) {
  // The padded crop shows how an offset is made: chunk offset 4096, plus 2 rows of 1024, plus 8
  // pixels of 4 bytes, is 6176. Its chunk size plus offset exceeds the memory, yet it is accepted
  // because the picture itself ends at 21792. A 0x0 crop is ignored along with its position 5,5,
  // so the format's size applies from offset 0.
  const Accepted cases[] = {
      {"a packed buffer of its format", packed(1920, 1080), {1920, 1080, 7680, 0}},
      {"the smallest", packed(1, 1), {1, 1, 4, 0}},
      {"the largest", packed(3840, 2160), {3840, 2160, 15360, 0}},
      {"a portrait crop of the largest format, packed", cropped(0, 0, 1080, 1920, 0), {1080, 1920, 4320, 0}},
      {"a row of a side's length", cropped(0, 0, 16384, 1, 0), {16384, 1, 65536, 0}},
      {"a crop inside padded rows", with(cropped(8, 2, 64, 16, 1024), [](auto& g) { g.chunk_offset = 4096; }),
       {64, 16, 1024, 4096 + 2 * 1024 + 32}},
      {"a crop of 0x0, which gives no size", cropped(5, 5, 0, 0, 0), {3840, 2160, 15360, 0}},
      {"padded rows, the last one ending on the chunk's last byte",
       with(packed(64, 64), [](auto& g) { g.chunk_stride = 512, g.chunk_size = g.mapped_size = 63 * 512 + 256; }),
       {64, 64, 512, 0}},
      {"a chunk ending on the memory's last byte",
       with(packed(64, 64), [](auto& g) { g.chunk_offset = 100, g.mapped_size += 100; }), {64, 64, 256, 100}},
  };
  for (const Accepted& c : cases) {
    const LocatedPicture located = locate_picture(c.buffer, kSinkLimits);
    // A refusal ends the test here, because the span compared below means something only for an
    // accepted picture.
    ASSERT_EQ(located.refusal, "") << c.what;
    EXPECT_EQ(located.picture.width, c.picture.width) << c.what;
    EXPECT_EQ(located.picture.height, c.picture.height) << c.what;
    EXPECT_EQ(located.picture.stride, c.picture.stride) << c.what;
    EXPECT_EQ(located.picture.offset, c.picture.offset) << c.what;
    // The last row counts only its pixels, not its padding: 64x64 with stride 512 ends at 63 * 512
    // + 256 = 32512, exactly the memory given in that case. The 1ull makes the row product 64-bit.
    const uint64_t end = located.picture.offset + (located.picture.height - 1ull) * located.picture.stride +
                         4ull * located.picture.width;
    EXPECT_LE(end, c.buffer.mapped_size) << c.what;
  }
}

}  // namespace
}  // namespace kavren::cmio::pipewire
