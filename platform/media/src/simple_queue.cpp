/*
 * A bounded first-in, first-out queue of owned object references, guarded by one mutex. A
 * successful enqueue_owned hands the caller's reference to the queue; dequeue passes it on to the
 * receiver, and the destructor releases whatever is left.
 */
#include "kavren/media/simple_queue.h"

#include "kavren/core/format.h"

namespace kavren::media {

core::Ref<SimpleQueue> SimpleQueue::make(int32_t capacity) {
  if (capacity < 1) return nullptr;
  return core::Ref<SimpleQueue>::adopt(new SimpleQueue(capacity));
}

SimpleQueue::~SimpleQueue() {
  for (core::Object* item : items_) core::release(item);
}

int32_t SimpleQueue::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(items_.size());
}

Status SimpleQueue::enqueue_owned(core::Object* element) {
  // On a null element or a full queue nothing is stored or released, so the reference stays with
  // the caller.
  if (element == nullptr) return kStatusInvalidArgument;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int32_t>(items_.size()) >= capacity_) return kStatusQueueFull;
    items_.push_back(element);
  }
  // Called after the lock is dropped, so the callback can call count() or dequeue() without
  // deadlocking.
  if (on_enqueue_) on_enqueue_();
  return kStatusOk;
}

core::Ref<core::Object> SimpleQueue::dequeue() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return nullptr;
  core::Object* item = items_.front();
  items_.pop_front();
  return core::Ref<core::Object>::adopt(item);
}

void SimpleQueue::describe(const core::Object* self, std::string* out) {
  const auto* q = static_cast<const SimpleQueue*>(self);
  *out = core::format("simple queue %d of %d", q->count(), q->capacity_);
}

}  // namespace kavren::media
