// Serial queues and the global concurrent queue: a task list served by worker threads.
#include "kavren/dispatch/queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "scheduler.h"

namespace kavren::dispatch {

struct Queue::State {
  std::string label;
  bool serial = true;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Work> tasks;
  bool closing = false;
  std::vector<std::thread> workers;
};

namespace {

// The queue whose work the current thread is running, if any.
thread_local const Queue::State* t_current = nullptr;

// Serves tasks until the queue is closed and empty. The worker owns a share of the state, so a
// queue destroyed from inside its own work still finishes cleanly.
void serve(std::shared_ptr<Queue::State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->ready.wait(lock, [&] { return !state->tasks.empty() || state->closing; });
    if (state->tasks.empty()) return;
    Work work = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    t_current = state.get();
    work();
    t_current = nullptr;
    work = nullptr;  // captured objects are released here, outside the lock
    lock.lock();
  }
}

}  // namespace

Queue::Queue(std::string label, int workers, uint32_t flags)
    : Counted(flags), state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->serial = workers == 1;
  for (int i = 0; i < workers; ++i) state_->workers.emplace_back(serve, state_);
}

Queue::~Queue() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
  }
  state_->ready.notify_all();
  for (auto& worker : state_->workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // the last reference was dropped by this queue's own work
    } else {
      worker.join();
    }
  }
}

core::Ref<Queue> Queue::make_serial(std::string_view label) {
  return core::Ref<Queue>::adopt(new Queue(std::string(label), 1, 0));
}

Queue* global_queue() {
  // A small pool, never destroyed.
  static Queue* const queue = new Queue("global (default priority)", 4, core::kObjectImmortal);
  return queue;
}

void Queue::async(Work work) {
  // Notified under the lock: the work may drop the queue's last reference as soon as the lock is
  // free, and then only the state (kept by the workers) may still be touched.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->tasks.push_back(std::move(work));
  state_->ready.notify_one();
}

void Queue::sync(const Work& work) {
  if (!state_->serial || is_current()) {
    work();
    return;
  }
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  async([&] {
    work();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    done_cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  done_cv.wait(lock, [&] { return done; });
}

const std::string& Queue::label() const { return state_->label; }
bool Queue::is_serial() const { return state_->serial; }
bool Queue::is_current() const { return t_current == state_.get(); }

void Queue::describe(const core::Object* self, std::string* out) {
  const auto* q = static_cast<const Queue*>(self);
  *out = std::string(q->is_serial() ? "serial queue " : "concurrent queue ") + q->label();
}

void after(uint64_t delay_ns, Queue* queue, Work work) {
  if (queue == nullptr) return;
  auto& scheduler = core::detail::Scheduler::instance();
  const uint64_t deadline = core::detail::add_saturating(scheduler.now_ns(), delay_ns);
  // The queue's reference travels with the work and is dropped on the queue's own thread: were it
  // the last one and dropped where deadlines are served, ~Queue would wait for the work there and
  // hold up every other deadline meanwhile.
  scheduler.add(deadline, [q = core::Ref<Queue>::retain(queue), work = std::move(work)]() mutable {
    Queue* target = q.get();
    target->async([q = std::move(q), work = std::move(work)]() mutable {
      work();
      work = nullptr;
      q = nullptr;
    });
  });
}

}  // namespace kavren::dispatch
