// Timer sources: the scheduler fires the deadline, the work runs on the timer's queue.
#include "kavren/dispatch/timer.h"

#include <mutex>

#include "scheduler.h"

namespace kavren::dispatch {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
  std::mutex mutex;
  core::Ref<Queue> queue;
  Work handler;
  uint64_t start_ns = 0;
  uint64_t interval_ns = kNever;
  uint64_t leeway_ns = 0;
  bool resumed = false;
  bool cancelled = false;
  bool on_queue = false;  // a fire was handed to the queue and has not run yet
  uint64_t entry = 0;     // scheduler entry of the next fire

  void arm(uint64_t deadline);
  void fire(uint64_t deadline);
  void run_handler();
};

void Timer::State::arm(uint64_t deadline) {
  auto self = shared_from_this();
  const uint64_t id = core::detail::Scheduler::instance().add(deadline, [self, deadline] { self->fire(deadline); });
  std::lock_guard<std::mutex> lock(mutex);
  if (id > entry) entry = id;  // a fire on another thread may already have armed a later one
}

// On the scheduler's side: hand one run to the queue, then arm the next fire on the timer's phase,
// past every fire that a busy queue or a jump of the clock already missed.
void Timer::State::fire(uint64_t deadline) {
  uint64_t next = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (cancelled) return;
    if (!on_queue) {
      on_queue = true;
      queue->async([self = shared_from_this()] { self->run_handler(); });
    }
    if (interval_ns == kNever) return;
    const uint64_t now = core::detail::Scheduler::instance().now_ns();
    const uint64_t missed = now >= deadline ? (now - deadline) / interval_ns : 0;
    next = core::detail::add_saturating(deadline, (missed + 1) * interval_ns);
  }
  arm(next);
}

// On the timer's queue: cancellation is checked right before the handler starts.
void Timer::State::run_handler() {
  Work handler_copy;
  {
    std::lock_guard<std::mutex> lock(mutex);
    on_queue = false;
    if (cancelled) return;
    handler_copy = handler;
  }
  if (handler_copy) handler_copy();
}

Timer::Timer(Queue* queue) : state_(std::make_shared<State>()) {
  state_->queue = core::Ref<Queue>::retain(queue);
}

Timer::~Timer() { cancel(); }

core::Ref<Timer> Timer::make(Queue* queue) {
  if (queue == nullptr) return nullptr;
  return core::Ref<Timer>::adopt(new Timer(queue));
}

void Timer::set_schedule(uint64_t start_ns, uint64_t interval_ns, uint64_t leeway_ns) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->start_ns = start_ns;
  state_->interval_ns = interval_ns == 0 ? 1 : interval_ns;
  state_->leeway_ns = leeway_ns;
}

void Timer::set_handler(Work handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->handler = std::move(handler);
}

void Timer::resume() {
  uint64_t start;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->resumed || state_->cancelled) return;
    state_->resumed = true;
    start = state_->start_ns;
  }
  state_->arm(start);
}

void Timer::cancel() {
  uint64_t entry;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cancelled = true;
    entry = state_->entry;
  }
  core::detail::Scheduler::instance().remove(entry);
}

bool Timer::is_cancelled() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->cancelled;
}

uint64_t Timer::interval_ns() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->interval_ns;
}

uint64_t Timer::leeway_ns() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->leeway_ns;
}

void Timer::describe(const core::Object* self, std::string* out) {
  const auto* t = static_cast<const Timer*>(self);
  *out = "timer every " + std::to_string(t->interval_ns()) + " ns";
}

}  // namespace kavren::dispatch
