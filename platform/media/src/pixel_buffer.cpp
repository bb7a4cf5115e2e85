// Pixel buffers on memfd memory and pools that reuse it.
#include "kavren/media/pixel_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include "kavren/core/format.h"
#include "kavren/core/number.h"
#include "pixel_memory.h"

namespace kavren::media {
namespace {

// The upper bound keeps the largest buffer at 16384 * 4 * 16384 bytes, which is 1 GiB, and lets a
// side fit the 16-bit rectangles that pixel transfer hands to pixman.
bool valid_size(int32_t width, int32_t height) {
  return width >= 1 && height >= 1 && width <= kMaxPixelBufferSide && height <= kMaxPixelBufferSide;
}

// Rounds four bytes a pixel up to a multiple of 64: a width of 100 needs 400 bytes and gets 448, a
// width of 16 needs 64 and gets no padding.
size_t row_bytes(int32_t width) {
  return (static_cast<size_t>(width) * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

}  // namespace

std::unique_ptr<PixelMemory> PixelMemory::allocate(size_t size) {
  auto memory = std::make_unique<PixelMemory>();
  memory->fd = memfd_create("kavren-pixel-buffer", MFD_CLOEXEC);
  // A new memfd is empty, so it is sized before it is mapped; touching a page past its end would
  // raise SIGBUS. On failure the destructor closes the descriptor.
  if (memory->fd < 0 || ftruncate(memory->fd, static_cast<off_t>(size)) != 0) return nullptr;
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory->fd, 0);
  // base is set only after this check, so the destructor never unmaps MAP_FAILED.
  if (base == MAP_FAILED) return nullptr;
  memory->base = base;
  memory->size = size;
  return memory;
}

PixelMemory::~PixelMemory() {
  // Wrapped memory belongs to someone else, so unmapping or closing it here as well would pull it
  // from under its owner.
  if (release) {
    release();
    return;
  }
  if (base != nullptr) munmap(base, size);
  if (fd >= 0) close(fd);
}

// ---- PixelBuffer

PixelBuffer::PixelBuffer(int32_t width, int32_t height, size_t bytes_per_row, std::unique_ptr<PixelMemory> memory,
                         std::shared_ptr<PoolShared> pool)
    : width_(width), height_(height), bytes_per_row_(bytes_per_row), memory_(std::move(memory)),
      pool_(std::move(pool)) {}

// Pool memory goes back to its pool while the pool lives.
PixelBuffer::~PixelBuffer() {
  // Without a pool the memory simply goes with memory_. With one, open is read under the mutex; if
  // the pool is gone, memory_ stays here and is freed after this body, once the mutex is released.
  if (pool_ == nullptr) return;
  std::lock_guard<std::mutex> lock(pool_->mutex);
  if (pool_->open) pool_->idle.push_back(std::move(memory_));
}

core::Ref<PixelBuffer> PixelBuffer::make(int32_t width, int32_t height) {
  if (!valid_size(width, height)) return nullptr;
  auto memory = PixelMemory::allocate(row_bytes(width) * static_cast<size_t>(height));
  if (memory == nullptr) return nullptr;
  return core::Ref<PixelBuffer>::adopt(new PixelBuffer(width, height, row_bytes(width), std::move(memory), nullptr));
}

core::Ref<PixelBuffer> PixelBuffer::wrap(int32_t width, int32_t height, size_t bytes_per_row, uint8_t* base, int fd,
                                         std::function<void()> release) {
  // A refusal does not call release, so the caller still has to give the pixels back.
  if (!valid_size(width, height) || base == nullptr || bytes_per_row < static_cast<size_t>(width) * 4) {
    return nullptr;
  }
  auto memory = std::make_unique<PixelMemory>();
  memory->fd = fd;
  memory->base = base;
  memory->size = bytes_per_row * static_cast<size_t>(height);
  // An empty release becomes one that does nothing, because the PixelMemory destructor takes a
  // missing one to mean memory it must unmap and close.
  memory->release = release ? std::move(release) : [] {};
  return core::Ref<PixelBuffer>::adopt(new PixelBuffer(width, height, bytes_per_row, std::move(memory), nullptr));
}

int PixelBuffer::fd() const { return memory_->fd; }

// Locking only counts: it neither waits nor keeps other users out, and both flags share one count.
Status PixelBuffer::lock(uint32_t flags) const {
  if (flags != kLockReadOnly && flags != kLockReadWrite) return kStatusInvalidArgument;
  locks_.fetch_add(1, std::memory_order_acq_rel);
  return kStatusOk;
}

Status PixelBuffer::unlock(uint32_t flags) const {
  if (flags != kLockReadOnly && flags != kLockReadWrite) return kStatusInvalidArgument;
  int32_t n = locks_.load(std::memory_order_acquire);
  // A plain subtraction could take the count below zero when two threads undo the last lock. Here
  // one moves it from 1 to 0, and the other reloads n as 0 and gets kStatusNotLocked.
  do {
    if (n <= 0) return kStatusNotLocked;
  } while (!locks_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
  return kStatusOk;
}

uint8_t* PixelBuffer::base_address() const {
  return locks_.load(std::memory_order_acquire) > 0 ? static_cast<uint8_t*>(memory_->base) : nullptr;
}

void PixelBuffer::describe(const core::Object* self, std::string* out) {
  const auto* b = static_cast<const PixelBuffer*>(self);
  *out = core::format("pixel buffer BGRA %dx%d, %zu bytes per row", b->width_, b->height_, b->bytes_per_row_);
}

// ---- PixelBufferPool

PixelBufferPool::PixelBufferPool(int32_t width, int32_t height, std::shared_ptr<PixelBufferLender> lender)
    : width_(width), height_(height), shared_(std::make_shared<PoolShared>()), lender_(std::move(lender)) {}

PixelBufferPool::~PixelBufferPool() {
  // Declared outside the locked block so that the unmapping and closing happen after the mutex is
  // released. Closing and emptying under one lock means a buffer released meanwhile either lands
  // in this list or sees open as false and frees its own memory.
  std::vector<std::unique_ptr<PixelMemory>> idle;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->open = false;
    idle.swap(shared_->idle);
  }
}

core::Ref<PixelBufferPool> PixelBufferPool::make(const core::Dictionary* /*pool_attributes*/,
                                                 const core::Dictionary* buffer_attributes,
                                                 std::shared_ptr<PixelBufferLender> lender) {
  if (buffer_attributes == nullptr) return nullptr;
  const auto* format = buffer_attributes->get_as<core::Number>(kPixelBufferPixelFormatTypeKey);
  const auto* width = buffer_attributes->get_as<core::Number>(kPixelBufferWidthKey);
  const auto* height = buffer_attributes->get_as<core::Number>(kPixelBufferHeightKey);
  const core::Object* surface = buffer_attributes->get(kPixelBufferIOSurfacePropertiesKey);
  if (format == nullptr || format->int64_value() != kPixelFormatBGRA) return nullptr;
  if (width == nullptr || height == nullptr || !valid_size(width->int32_value(), height->int32_value())) {
    return nullptr;
  }
  if (surface != nullptr && core::cast<core::Dictionary>(surface) == nullptr) return nullptr;
  return core::Ref<PixelBufferPool>::adopt(
      new PixelBufferPool(width->int32_value(), height->int32_value(), std::move(lender)));
}

Status PixelBufferPool::create_buffer(core::Ref<PixelBuffer>* out) {
  if (out == nullptr) return kStatusInvalidArgument;
  // The lender comes first, then idle memory, then a new allocation. Only kNoneFree ends the
  // search without a buffer.
  if (lender_) {
    switch (lender_->lend(width_, height_, out)) {
      case PixelBufferLender::Loan::kLent:
        if (*out && (*out)->width() == width_ && (*out)->height() == height_) return kStatusOk;
        *out = nullptr;  // a lender's mistake: the buffer goes back, the pool uses its own
        break;
      case PixelBufferLender::Loan::kNoneFree:
        *out = nullptr;
        return kStatusWouldExceedAllocationThreshold;
      case PixelBufferLender::Loan::kNothingToLend:
        break;
    }
  }
  std::unique_ptr<PixelMemory> memory;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->idle.empty()) {
      // The memory returned last goes out first, and it is not cleared, so it still holds its
      // earlier pixels.
      memory = std::move(shared_->idle.back());
      shared_->idle.pop_back();
    }
  }
  if (memory == nullptr) memory = PixelMemory::allocate(row_bytes(width_) * static_cast<size_t>(height_));
  if (memory == nullptr) {
    *out = nullptr;
    return kStatusAllocationFailed;
  }
  *out = core::Ref<PixelBuffer>::adopt(new PixelBuffer(width_, height_, row_bytes(width_), std::move(memory), shared_));
  return kStatusOk;
}

void PixelBufferPool::describe(const core::Object* self, std::string* out) {
  const auto* p = static_cast<const PixelBufferPool*>(self);
  *out = core::format("pixel buffer pool BGRA %dx%d", p->width_, p->height_);
}

}  // namespace kavren::media
