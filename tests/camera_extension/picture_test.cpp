// Picture preparation: pass-through, letterbox into pool buffers, the placeholder.
#include <cstring>

#include "extension_fixture.h"

namespace {

using Picture = ExtensionFixture;

uint32_t pixel_at(km::PixelBuffer* b, int32_t x, int32_t y) {
  b->lock(km::kLockReadOnly);
  uint32_t v;
  std::memcpy(&v, b->base_address() + y * b->bytes_per_row() + x * 4, 4);
  b->unlock(km::kLockReadOnly);
  return v;
}

// The device queue's fields are used from the device queue only.
template <class F>
auto on_queue(KRDeviceSource* dev, F f) {
  decltype(f()) out;
  dev->q()->sync([&] { out = f(); });
  return out;
}

TEST_F(Picture, AMatchingPictureIsPassedThroughWithOneMoreReference) {
  auto p = picture(1920, 1080);
  const int64_t before = kc::retain_count(p.get());
  auto out = on_queue(dev, [&] { return dev->fitBuffer(p.get(), 1920, 1080); });
  EXPECT_EQ(out.get(), p.get());
  EXPECT_EQ(kc::retain_count(p.get()), before + 1);
  EXPECT_EQ(on_queue(dev, [&] { return dev->pool(); }), nullptr);  // no pool was needed
}

TEST_F(Picture, OtherSizesAreLetterboxedIntoAPoolBufferOfTheOutputSize) {
  const uint32_t colour = 0xFF3060C0;
  // Same proportions: the whole target is picture.
  auto wide = picture(1280, 720, colour);
  auto filled = on_queue(dev, [&] { return dev->fitBuffer(wide.get(), 1920, 1080); });
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->width(), 1920);
  EXPECT_EQ(filled->height(), 1080);
  for (auto [x, y] : {std::pair{0, 0}, {1919, 1079}, {960, 540}}) EXPECT_EQ(pixel_at(filled.get(), x, y), colour);

  // Portrait into landscape: opaque black bars left and right.
  auto tall = picture(1080, 1920, colour);
  auto boxed = on_queue(dev, [&] { return dev->fitBuffer(tall.get(), 1920, 1080); });
  ASSERT_TRUE(boxed);
  EXPECT_EQ(pixel_at(boxed.get(), 0, 540), 0xFF000000u);
  EXPECT_EQ(pixel_at(boxed.get(), 1919, 540), 0xFF000000u);
  EXPECT_EQ(pixel_at(boxed.get(), 960, 0), colour);
  EXPECT_EQ(pixel_at(boxed.get(), 960, 1079), colour);
}

TEST_F(Picture, ThePoolIsRebuiltOncePerOutputSize) {
  auto p = picture(640, 480);
  std::vector<const km::PixelBufferPool*> pools;
  for (auto [w, h] : {std::pair{1920, 1080}, {1920, 1080}, {720, 1280}, {720, 1280}, {720, 1280}}) {
    auto out = on_queue(dev, [&] { return dev->fitBuffer(p.get(), w, h); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), w);
    pools.push_back(on_queue(dev, [&] { return dev->pool(); }));
  }
  EXPECT_EQ(pools[0], pools[1]);
  EXPECT_NE(pools[1], pools[2]);
  EXPECT_EQ(pools[2], pools[3]);
  EXPECT_EQ(pools[3], pools[4]);
}

TEST_F(Picture, ThePlaceholderIsOneColourDrawnOncePerSizeLeavingRowPaddingAlone) {
  auto* first = on_queue(dev, [&] { return dev->placeholderW(1280, 720); });
  ASSERT_NE(first, nullptr);
  auto kept = kc::Ref<km::PixelBuffer>::retain(first);
  EXPECT_EQ(on_queue(dev, [&] { return dev->placeholderW(1280, 720); }), first);
  EXPECT_EQ(kc::retain_count(first), 2);  // the cache's and ours: the caller takes its own

  // A width whose rows are padded: 30 pixels are 120 bytes in rows of 128.
  auto* odd = on_queue(dev, [&] { return dev->placeholderW(30, 3); });
  ASSERT_NE(odd, nullptr);
  ASSERT_GT(odd->bytes_per_row(), 120u);
  odd->lock(km::kLockReadOnly);
  for (int32_t y = 0; y < 3; ++y) {
    const uint8_t* row = odd->base_address() + y * odd->bytes_per_row();
    for (int32_t x = 0; x < 30; ++x) {
      ASSERT_EQ(row[x * 4 + 0], 0x22);  // blue
      ASSERT_EQ(row[x * 4 + 1], 0x1A);  // green
      ASSERT_EQ(row[x * 4 + 2], 0x14);  // red
      ASSERT_EQ(row[x * 4 + 3], 0xFF);  // alpha
    }
    for (size_t i = 120; i < odd->bytes_per_row(); ++i) ASSERT_EQ(row[i], 0) << "padding byte " << i;
  }
  odd->unlock(km::kLockReadOnly);
  EXPECT_EQ(kc::retain_count(first), 1);  // the cache let go of the old size
  EXPECT_EQ(pixel_at(first, 1279, 719), 0xFF141A22u);
}

}  // namespace
