// The pictures the test feeder sends and the tests expect back, and the hash kavren_view prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavren::test {

// A picture where every pixel differs from its neighbours: any shift, scaling or lost row shows.
inline void fill_gradient(uint8_t* data, int w, int h, size_t stride) {
  for (int y = 0; y < h; ++y) {
    uint8_t* row = data + size_t(y) * stride;
    for (int x = 0; x < w; ++x) {
      row[4 * x + 0] = uint8_t(x * 7 + y);
      row[4 * x + 1] = uint8_t(y * 3 + (x >> 8));
      row[4 * x + 2] = uint8_t(x ^ y);
      row[4 * x + 3] = 255;
    }
  }
}

// Every pixel one colour, 0xAARRGGBB.
inline void fill_solid(uint8_t* data, int w, int h, size_t stride, uint32_t argb) {
  for (int y = 0; y < h; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
    for (int x = 0; x < w; ++x) row[x] = argb;  // little-endian: bytes B, G, R, A
  }
}

// FNV-1a over the visible bytes of every row, as kavren_view prints it.
inline uint64_t hash_rows(const uint8_t* data, int w, int h, size_t stride) {
  uint64_t hash = 1469598103934665603ull;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = data + size_t(y) * stride;
    for (size_t x = 0; x < size_t(w) * 4; ++x) hash = (hash ^ row[x]) * 1099511628211ull;
  }
  return hash;
}

inline uint64_t gradient_hash(int w, int h) {
  std::vector<uint8_t> picture(size_t(w) * size_t(h) * 4);
  fill_gradient(picture.data(), w, h, size_t(w) * 4);
  return hash_rows(picture.data(), w, h, size_t(w) * 4);
}

}  // namespace kavren::test
