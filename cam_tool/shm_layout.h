// The shared frame memory: one named POSIX shared-memory object, created by the host application,
// through which the host and kavren_cam exchange BGRA frames and the tool's status.
//
// This header is the single definition of the region's layout and of the double-buffer
// publication protocol. The camera tool and the host library both use it, so the two sides can
// never disagree on an offset or a rule.
//
// Synchronisation: `seq` is the only synchronising field. The writer fills the buffer that does
// not hold the latest frame, stores its dimensions, then publishes with a release store of the
// incremented counter; the reader's acquire load before the copy, and its acquire fence after
// it, pair with it. Every other header field is a plain aligned access (done through relaxed
// atomics so a sanitizer sees no race).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kavren::shm {

inline constexpr uint32_t kMagic = 0x4D43524B;  // "KRCM" in memory order
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kFlagStopRequest = 1u << 0;

inline constexpr int64_t kMaxPixels = 3840 * 2160;
inline constexpr size_t kHeaderSize = 4096;
inline constexpr size_t kBufferSize = static_cast<size_t>(kMaxPixels) * 4;  // 33,177,600
inline constexpr size_t kRegionSize = kHeaderSize + 2 * kBufferSize;        // 66,359,296
inline constexpr size_t kMessageMaxBytes = 255;                              // then a NUL

// Tool state codes written to `state`.
enum State : int32_t {
  kStateStarting = 0,
  kStateWaiting = 1,
  kStateRunning = 2,
  kStateFailed = 3,
  kStateDenied = 4,
};

struct Header {
  uint32_t magic;      // host
  uint32_t version;    // host
  uint64_t seq;        // frame writer: publication counter, frame S lives in buffer S & 1
  int32_t width0;      // frame writer: dimensions of the frame in buffer 0
  int32_t height0;
  int32_t width1;      // frame writer: dimensions of the frame in buffer 1
  int32_t height1;
  uint32_t flags;      // host: bit 0 stop request, other bits reserved
  int32_t state;       // tool
  double heartbeat;    // tool: wall-clock seconds since 1970
  int32_t fps;         // host: nominal frame rate for feed
  uint32_t frames;     // tool: frames delivered
  uint8_t reserved0[8];
  char message[kMessageMaxBytes + 1];  // tool: UTF-8 status text, NUL-terminated
  uint8_t reserved1[3776];
};

struct Region {
  Header header;
  uint8_t buffer[2][kBufferSize];
};

static_assert(offsetof(Header, magic) == 0);
static_assert(offsetof(Header, version) == 4);
static_assert(offsetof(Header, seq) == 8);
static_assert(offsetof(Header, width0) == 16);
static_assert(offsetof(Header, height0) == 20);
static_assert(offsetof(Header, width1) == 24);
static_assert(offsetof(Header, height1) == 28);
static_assert(offsetof(Header, flags) == 32);
static_assert(offsetof(Header, state) == 36);
static_assert(offsetof(Header, heartbeat) == 40);
static_assert(offsetof(Header, fps) == 48);
static_assert(offsetof(Header, frames) == 52);
static_assert(offsetof(Header, reserved0) == 56);
static_assert(offsetof(Header, message) == 64);
static_assert(offsetof(Header, reserved1) == 320);
static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Region, buffer) == 4096);
static_assert(offsetof(Region, buffer[1]) == 33'181'696);
static_assert(sizeof(Region) == 66'359'296);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free,
              "seq is shared between processes: it needs lock-free 64-bit atomics");

// Plain aligned access to a header field (relaxed: no ordering, no tearing).
template <typename T>
inline T load_field(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T>
inline void store_field(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

inline uint64_t load_seq(Region& r) {
  return std::atomic_ref<uint64_t>(r.header.seq).load(std::memory_order_acquire);
}

// The fence between a sequence-lock reader's copy and its second load of the counter (see
// copy_frame). GCC warns that ThreadSanitizer does not model fences; the sanitizer loses nothing
// here, since the order it checks comes from the acquire load before the copy.
inline void reader_fence() {
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
  std::atomic_thread_fence(std::memory_order_acquire);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
}

inline int32_t& width_of(Region& r, int b) { return b == 0 ? r.header.width0 : r.header.width1; }
inline int32_t& height_of(Region& r, int b) { return b == 0 ? r.header.height0 : r.header.height1; }

// A frame fits the buffers when it has at least one pixel and no more than 3840 x 2160 pixels,
// in any aspect. The product is taken in 64 bits, so no 32-bit value can overflow it.
inline bool frame_fits(int32_t width, int32_t height) {
  return width >= 1 && height >= 1 &&
         static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <=
             static_cast<uint64_t>(kMaxPixels);
}

// Copies `rows` rows of `row_bytes` bytes; one memcpy when both sides are packed.
inline void copy_rows(uint8_t* dst, size_t dst_stride, const uint8_t* src, size_t src_stride,
                      size_t row_bytes, size_t rows) {
  if (dst_stride == row_bytes && src_stride == row_bytes) {
    std::memcpy(dst, src, row_bytes * rows);
    return;
  }
  for (size_t y = 0; y < rows; ++y) {
    std::memcpy(dst + y * dst_stride, src + y * src_stride, row_bytes);
  }
}

// Writer: publishes one frame into the buffer that does not hold the latest one. Returns false,
// writing nothing, for a null base or a frame that does not fit.
inline bool put_frame(Region& r, const void* pixels, int32_t width, int32_t height,
                      size_t bytes_per_row) {
  if (pixels == nullptr || !frame_fits(width, height)) return false;
  const uint64_t next = load_seq(r) + 1;
  const int b = static_cast<int>(next & 1);
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  copy_rows(r.buffer[b], row_bytes, static_cast<const uint8_t*>(pixels), bytes_per_row, row_bytes,
            static_cast<size_t>(height));
  store_field(width_of(r, b), width);
  store_field(height_of(r, b), height);
  std::atomic_ref<uint64_t>(r.header.seq).store(next, std::memory_order_release);
  return true;
}

// What the reader found at a new counter value.
struct PolledFrame {
  uint64_t seq;
  int buffer;
  int32_t width;
  int32_t height;
  bool valid;
};

// Reader, first step: none when the counter still equals `last`. Otherwise the new value is
// consumed (even when the frame turns out invalid) and the frame's buffer and size are reported.
inline std::optional<PolledFrame> poll_frame(Region& r, uint64_t& last) {
  const uint64_t s = load_seq(r);
  if (s == last) return std::nullopt;
  last = s;
  const int b = static_cast<int>(s & 1);
  const int32_t w = load_field(width_of(r, b));
  const int32_t h = load_field(height_of(r, b));
  return PolledFrame{s, b, w, h, frame_fits(w, h)};
}

// Reader, second step: copies the polled frame out and tells whether the copy is intact, that is
// whether the writer published at most once meanwhile (it then wrote into the other buffer).
//
// The check after the copy is the sequence-lock reader's: an acquire fence, then a relaxed load of
// the counter. An acquire load alone would not do: it keeps later accesses after it but lets
// earlier ones sink below it, so on a weakly ordered processor (arm64) the pixel reads could be
// served after the counter was read, see a later frame's rows and still pass as intact. The fence
// keeps every read of the copy before the counter's second load.
inline bool copy_frame(Region& r, const PolledFrame& f, void* dst, size_t dst_bytes_per_row) {
  if (!f.valid || dst == nullptr) return false;
  const size_t row_bytes = static_cast<size_t>(f.width) * 4;
  copy_rows(static_cast<uint8_t*>(dst), dst_bytes_per_row, r.buffer[f.buffer], row_bytes,
            row_bytes, static_cast<size_t>(f.height));
  reader_fence();
  const uint64_t s2 = std::atomic_ref<uint64_t>(r.header.seq).load(std::memory_order_relaxed);
  return s2 - f.seq <= 1;
}

}  // namespace kavren::shm
