// Internal: the buffers of a producing stream (the feeder's output, the source node) lent out as
// pixel buffers, so that a frame is written straight into the buffer that carries it. Each buffer
// is mapped here once, writable, by a mapping of our own: a pixel buffer keeps its pages while it
// lives, also after its stream dropped the buffer or was made anew. A lent buffer comes back to
// its stream either sent (the frame in it was queued as it is) or let go of unsent, from whichever
// thread dropped it: then it is in the returns, and the stream takes it back from there. Every
// call but the returns' own runs under the loop's lock.
#pragma once

#include <pipewire/stream.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "buffer_mapping.h"
#include "kavren/media/pixel_buffer.h"

namespace kavren::cmio::pipewire {

class LinkBufferLoans {
 public:
  // `returned` runs (on any thread) when a lent buffer was let go of unsent.
  explicit LinkBufferLoans(std::function<void()> returned) : returned_(std::move(returned)) {}

  // The stream announced a buffer, or dropped it.
  void added(pw_buffer* buffer);
  void removed(pw_buffer* buffer);
  // The stream is gone or made anew: buffers lent until now no longer come back to it.
  void clear();
  const MappedBuffer* mapped(pw_buffer* buffer) const;

  // A width x height pixel buffer over the buffer's memory, its rows packed; none when the buffer
  // is not mapped or too small.
  core::Ref<media::PixelBuffer> lend(pw_buffer* buffer, int32_t width, int32_t height);
  // The buffers of the stream as it is now that were let go of unsent.
  std::vector<pw_buffer*> take_returns();
  // Says in the buffer's chunk (and crop metadata, when it has any) that it holds a width x height
  // picture with its rows packed; the caller checked that it fits.
  static void describe(pw_buffer* buffer, uint32_t width, uint32_t height);
  // The buffer `image` was lent as, when it is still one of the stream's: it is sent now. The
  // returns are taken first, while `image` is held: a buffer let go of before it was made may have
  // left it its address.
  pw_buffer* sending(const media::PixelBuffer* image);

 private:
  struct Loan {
    pw_buffer* buffer;
    uint64_t epoch;  // of the stream it was lent from
    std::shared_ptr<MappedBuffer> mapped;
    const media::PixelBuffer* image = nullptr;
    std::atomic<bool> sent{false};
  };
  struct Returns {
    std::mutex mutex;
    std::vector<std::shared_ptr<Loan>> loans;
  };

  std::function<void()> returned_;
  uint64_t epoch_ = 0;
  std::map<pw_buffer*, std::shared_ptr<MappedBuffer>> buffers_;
  std::map<const media::PixelBuffer*, std::shared_ptr<Loan>> lent_;
  std::shared_ptr<Returns> returns_ = std::make_shared<Returns>();
};

}  // namespace kavren::cmio::pipewire
