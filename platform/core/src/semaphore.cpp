// Counting semaphores. A time-out is a scheduler entry that wakes the waiter, so it follows the
// test clock like every other deadline.
#include "kavren/dispatch/semaphore.h"

#include <condition_variable>
#include <mutex>

#include "scheduler.h"

namespace kavren::dispatch {

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t count = 0;
};

Semaphore::Semaphore(int64_t count) : state_(std::make_shared<State>()) { state_->count = count; }

core::Ref<Semaphore> Semaphore::make(int64_t count) {
  if (count < 0) return nullptr;
  return core::Ref<Semaphore>::adopt(new Semaphore(count));
}

void Semaphore::signal() {
  // Notified under the lock, so a waiter that then drops the last reference cannot free the
  // semaphore while this call still uses it.
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->count;
  state_->changed.notify_all();
}

core::Status Semaphore::wait(uint64_t timeout_ns) {
  auto& scheduler = core::detail::Scheduler::instance();
  auto take = [this] {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->count <= 0) return false;
    --state_->count;
    return true;
  };
  if (take()) return core::kStatusOk;
  if (timeout_ns == 0) return kStatusTimedOut;
  if (timeout_ns == kForever) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->count > 0; });
    --state_->count;
    return core::kStatusOk;
  }
  const uint64_t deadline = core::detail::add_saturating(scheduler.now_ns(), timeout_ns);
  if (core::detail::test_clock_auto_advance()) {
    // A polling loop under test: nothing signalled yet, so time moves to the deadline at once.
    scheduler.advance_test_clock(deadline - std::min(deadline, scheduler.now_ns()));
    return take() ? core::kStatusOk : kStatusTimedOut;
  }
  // The expiry flag is per wait and shared with the scheduler entry, which may outlive this call.
  auto expired = std::make_shared<bool>(false);
  const uint64_t entry = scheduler.add(deadline, [state = state_, expired] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      *expired = true;
    }
    state->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->count > 0 || *expired; });
  const bool got = state_->count > 0;
  if (got) --state_->count;
  lock.unlock();
  scheduler.remove(entry);
  return got ? core::kStatusOk : kStatusTimedOut;
}

void Semaphore::describe(const core::Object* self, std::string* out) {
  const auto* s = static_cast<const Semaphore*>(self);
  std::lock_guard<std::mutex> lock(s->state_->mutex);
  *out = "semaphore count " + std::to_string(s->state_->count);
}

}  // namespace kavren::dispatch
