// Writing and reading the publish stamp.
#include "frame_stamp.h"

#include <time.h>

#include <array>

namespace kavren::host {
namespace {

// put stores the low byte first, so this lies in the picture as the bytes 54 53 56 4B.
constexpr uint32_t kMagic = 0x4B565354;  // "KVST"
constexpr size_t kPayload = 18;          // magic, frame, time, check: 4 + 4 + 8 + 2 bytes
// Eighteen bytes fill nine pixels at two bytes each; the tenth pixel carries zeros.
static_assert(kPayload <= 2 * kStampPixels);

using Payload = std::array<uint8_t, kPayload>;

void put(Payload& p, size_t at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) p[at + i] = uint8_t(value >> (8 * i));
}

uint64_t get(const Payload& p, size_t at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t(p[at + i]) << (8 * i);
  return value;
}

// A Fletcher-16 sum of the first 16 bytes.
uint16_t check(const Payload& p) {
  uint32_t a = 0, b = 0;
  for (size_t i = 0; i < 16; ++i) {
    a = (a + p[i]) % 255;
    // b adds up the running values of a, so the result depends on the order of the bytes as well
    // as on their values.
    b = (b + a) % 255;
  }
  return uint16_t(b << 8 | a);
}

}  // namespace

uint64_t monotonic_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

bool write_frame_stamp(uint8_t* first_row, int width, const FrameStamp& stamp) {
  if (first_row == nullptr || width < kStampPixels) return false;
  Payload p{};
  put(p, 0, kMagic, 4);
  put(p, 4, stamp.frame, 4);
  put(p, 8, stamp.publish_ns, 8);
  // Comes last because it sums the 16 bytes that the three calls above filled in.
  put(p, 16, check(p), 2);
  for (int i = 0; i < kStampPixels; ++i) {
    uint8_t* px = first_row + 4 * i;
    const size_t at = size_t(2 * i);
    // Pixel 8 takes the check bytes 16 and 17; for pixel 9, at is 18 and both bytes go out as
    // zero.
    px[0] = at < kPayload ? p[at] : 0;
    px[1] = at + 1 < kPayload ? p[at + 1] : 0;
    px[2] = 0;
    px[3] = 255;
  }
  return true;
}

std::optional<FrameStamp> read_frame_stamp(const uint8_t* first_row, int width) {
  if (first_row == nullptr || width < kStampPixels) return std::nullopt;
  Payload p{};
  for (int i = 0; i < kStampPixels; ++i) {
    const uint8_t* px = first_row + 4 * i;
    const size_t at = size_t(2 * i);
    if (at < kPayload) p[at] = px[0];
    if (at + 1 < kPayload) p[at + 1] = px[1];
  }
  // Red and alpha are not looked at, so a path that changes only those two still delivers the
  // stamp.
  if (get(p, 0, 4) != kMagic || get(p, 16, 2) != check(p)) return std::nullopt;
  return FrameStamp{uint32_t(get(p, 4, 4)), get(p, 8, 8)};
}

}  // namespace kavren::host
