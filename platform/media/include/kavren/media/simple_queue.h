// A bounded FIFO of counted objects (the CMSimpleQueue stand-in), safe between one producer and
// one consumer thread. Enqueue passes the caller's reference to the queue; dequeue passes it on to
// the consumer; a queue destroyed with elements releases them.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "kavren/media/status.h"

namespace kavren::media {

class SimpleQueue final : public core::Counted<SimpleQueue, core::fourcc("smpq")> {
 public:
  // None for a capacity below 1.
  static core::Ref<SimpleQueue> make(int32_t capacity);

  int32_t capacity() const { return capacity_; }
  int32_t count() const;

  // On kStatusOk the queue holds the element's reference and `element` is empty; on
  // kStatusQueueFull (or kStatusInvalidArgument for none) the caller keeps it.
  template <class T>
  Status enqueue(core::Ref<T>& element) {
    const Status status = enqueue_owned(element.get());
    if (status == kStatusOk) (void)element.detach();
    return status;
  }
  // The oldest element with its reference, or none when empty.
  core::Ref<core::Object> dequeue();

  // Called on the enqueuing thread after every element taken, outside the queue's lock, so that a
  // consumer in another thread can be woken instead of polling. Set it before the queue is shared.
  void set_enqueue_handler(std::function<void()> handler) { on_enqueue_ = std::move(handler); }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<SimpleQueue, core::fourcc("smpq")>;
  explicit SimpleQueue(int32_t capacity) : capacity_(capacity) {}
  ~SimpleQueue();
  Status enqueue_owned(core::Object* element);
  const int32_t capacity_;
  mutable std::mutex mutex_;
  std::deque<core::Object*> items_;  // each holds one reference
  std::function<void()> on_enqueue_;
};

}  // namespace kavren::media
