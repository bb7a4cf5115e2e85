// Pixel buffers and pools (the CVPixelBuffer / IOSurface stand-ins). A buffer is 32-bit BGRA
// (bytes in memory blue, green, red, alpha), rows padded to 64 bytes, in memory from a memfd whose
// descriptor stays reachable, so a back end can hand the same pixels to another process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "kavren/core/collections.h"
#include "kavren/media/status.h"

namespace kavren::media {

inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'
inline constexpr int32_t kMaxPixelBufferSide = 16384;      // larger sides are refused
inline constexpr size_t kRowAlignment = 64;

// Base-address lock flags.
inline constexpr uint32_t kLockReadWrite = 0;
inline constexpr uint32_t kLockReadOnly = 1;

// Keys of a pixel buffer attribute dictionary.
inline constexpr char kPixelBufferPixelFormatTypeKey[] = "PixelFormatType";  // number 'BGRA'
inline constexpr char kPixelBufferWidthKey[] = "Width";                      // number
inline constexpr char kPixelBufferHeightKey[] = "Height";                    // number
inline constexpr char kPixelBufferIOSurfacePropertiesKey[] = "IOSurfaceProperties";  // dictionary

struct PixelMemory;  // the memfd and its mapping
struct PoolShared;   // what a pool's buffers return their memory to

class PixelBuffer final : public core::Counted<PixelBuffer, core::fourcc("pxbf")> {
 public:
  // A new buffer outside any pool; none for an impossible size (below 1 or above the maximum).
  static core::Ref<PixelBuffer> make(int32_t width, int32_t height);
  // A buffer over pixels that belong to someone else (a frame another process shared, mapped
  // here): nothing is copied, and `release` runs once when the last reference goes. None for an
  // impossible size, no memory, or rows shorter than the width. fd may be -1 when there is none.
  static core::Ref<PixelBuffer> wrap(int32_t width, int32_t height, size_t bytes_per_row, uint8_t* base, int fd,
                                     std::function<void()> release);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  size_t bytes_per_row() const { return bytes_per_row_; }
  uint32_t pixel_format() const { return kPixelFormatBGRA; }
  size_t data_size() const { return bytes_per_row_ * static_cast<size_t>(height_); }
  // The memfd holding the pixels (owned by the buffer; dup it to keep it longer).
  int fd() const;

  // Locks the base address (kLockReadOnly or kLockReadWrite); locks nest.
  Status lock(uint32_t flags) const;
  // Undoes one lock; kStatusNotLocked when there is none.
  Status unlock(uint32_t flags) const;
  // The first byte of the first row while locked; none when not locked.
  uint8_t* base_address() const;

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<PixelBuffer, core::fourcc("pxbf")>;
  friend class PixelBufferPool;
  PixelBuffer(int32_t width, int32_t height, size_t bytes_per_row, std::unique_ptr<PixelMemory> memory,
              std::shared_ptr<PoolShared> pool);
  ~PixelBuffer();
  int32_t width_;
  int32_t height_;
  size_t bytes_per_row_;
  std::unique_ptr<PixelMemory> memory_;
  std::shared_ptr<PoolShared> pool_;
  mutable std::atomic<int32_t> locks_{0};
};

// Lends a pool buffers whose memory belongs to someone else, who carries on what is written into
// them (a media server link's own buffers): a frame written there needs no further copy.
class PixelBufferLender {
 public:
  enum class Loan {
    kLent,           // `out` holds a buffer of the size asked; its owner takes it back when it goes
    kNoneFree,       // every buffer is lent or on its way
    kNothingToLend,  // no buffers of that size now: the pool uses memory of its own
  };
  virtual ~PixelBufferLender() = default;
  virtual Loan lend(int32_t width, int32_t height, core::Ref<PixelBuffer>* out) = 0;
};

// A pool of buffers of one size: a released buffer's memory is kept and handed out again. Buffers
// stay valid after their pool is gone; their memory is then freed with them. A pool with a lender
// hands out the lender's buffers while it has some to lend.
class PixelBufferPool final : public core::Counted<PixelBufferPool, core::fourcc("pxpl")> {
 public:
  // From a buffer attribute dictionary with pixel format 'BGRA', width and height (and, optionally,
  // IOSurface properties, which must then be a dictionary). Pool attributes may be none and are
  // not used. None for a missing or wrong pixel format, a missing or impossible size.
  static core::Ref<PixelBufferPool> make(const core::Dictionary* pool_attributes,
                                         const core::Dictionary* buffer_attributes,
                                         std::shared_ptr<PixelBufferLender> lender = nullptr);

  // A buffer for the caller (one reference), or a status and none:
  // kStatusWouldExceedAllocationThreshold when the lender has every buffer out.
  Status create_buffer(core::Ref<PixelBuffer>* out);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<PixelBufferPool, core::fourcc("pxpl")>;
  PixelBufferPool(int32_t width, int32_t height, std::shared_ptr<PixelBufferLender> lender);
  ~PixelBufferPool();
  int32_t width_;
  int32_t height_;
  std::shared_ptr<PoolShared> shared_;
  std::shared_ptr<PixelBufferLender> lender_;
};

}  // namespace kavren::media
