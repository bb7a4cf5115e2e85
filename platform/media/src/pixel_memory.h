// Internal: the memory behind a pixel buffer, a memfd mapped shared, and a pool's idle list.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kavren::media {

struct PixelMemory {
  int fd = -1;
  void* base = nullptr;
  size_t size = 0;
  // Memory owned elsewhere: handed back through this instead of being unmapped and closed here.
  std::function<void()> release;

  // None when the memfd cannot be made, sized or mapped.
  static std::unique_ptr<PixelMemory> allocate(size_t size);
  ~PixelMemory();
};

struct PoolShared {
  std::mutex mutex;
  bool open = true;  // false once the pool is gone: returned memory is then freed
  std::vector<std::unique_ptr<PixelMemory>> idle;
};

}  // namespace kavren::media
