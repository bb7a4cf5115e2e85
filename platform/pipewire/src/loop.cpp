// The thread loop and the main loop.
#include "kavren/pipewire/loop.h"

#include <pipewire/pipewire.h>

#include <ctime>
#include <memory>

namespace kavren::pipewire {

ThreadLoop::ThreadLoop(const char* name) {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new(name, nullptr);
  // Start returns 0 on success. A null loop or a failed start leaves running_ false.
  running_ = loop_ != nullptr && pw_thread_loop_start(loop_) == 0;
}

ThreadLoop::~ThreadLoop() {
  if (loop_ != nullptr) {
    // Stopping joins the loop's thread, so the destructor must run off that thread and without the
    // lock held.
    pw_thread_loop_stop(loop_);
    pw_thread_loop_destroy(loop_);
  }
  pw_deinit();
}

pw_loop* ThreadLoop::loop() const { return loop_ != nullptr ? pw_thread_loop_get_loop(loop_) : nullptr; }

ThreadLoop::Lock::Lock(ThreadLoop& loop) : loop_(loop.loop_) { pw_thread_loop_lock(loop_); }
ThreadLoop::Lock::~Lock() { pw_thread_loop_unlock(loop_); }

void ThreadLoop::signal() { pw_thread_loop_signal(loop_, false); }

bool ThreadLoop::wait_until(const std::function<bool()>& done, int64_t limit_ns) {
  timespec deadline{};
  // An absolute deadline, computed once, so signals meant for other waiters do not extend the
  // limit.
  pw_thread_loop_get_time(loop_, &deadline, limit_ns);
  while (!done()) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
  }
  // Tested again after a timeout, so an answer that arrived just at the deadline still counts.
  return done();
}

void ThreadLoop::invoke(std::function<void()> work) {
  // The queue copies the bytes it is given, which a std::function would not survive. So it gets a
  // pointer to a heap copy, and `run` takes ownership and frees it after the call.
  auto* item = new std::function<void()>(std::move(work));
  auto run = [](spa_loop*, bool, uint32_t, const void* data, size_t, void*) -> int {
    std::unique_ptr<std::function<void()>> owned(*static_cast<std::function<void()>* const*>(data));
    (*owned)();
    return 0;
  };
  Lock lock(*this);  // one producer at a time on the loop's invoke queue
  pw_loop_invoke(loop(), run, 0, &item, sizeof item, false, nullptr);
}

MainLoop::MainLoop(std::initializer_list<int> quit_signals) {
  pw_init(nullptr, nullptr);
  loop_ = pw_main_loop_new(nullptr);
  if (loop_ == nullptr) return;
  for (const int signal : quit_signals) {
    // The handler runs as an ordinary loop event rather than inside the signal handler, so it can
    // call quit() directly.
    pw_loop_add_signal(loop(), signal, [](void* data, int) { static_cast<MainLoop*>(data)->quit(); }, this);
  }
}

MainLoop::~MainLoop() {
  if (loop_ != nullptr) pw_main_loop_destroy(loop_);
  pw_deinit();
}

pw_loop* MainLoop::loop() const { return pw_main_loop_get_loop(loop_); }

void MainLoop::run() { pw_main_loop_run(loop_); }

void MainLoop::quit() { pw_main_loop_quit(loop_); }

void arm_timer(pw_loop* loop, spa_source* timer, uint64_t delay_ns) {
  // Splits the delay into seconds and nanoseconds: 1500000000 becomes 1 s and 500000000 ns. Zero
  // in both would disarm the timer. The null interval makes it fire once, and false makes the time
  // relative.
  timespec value{time_t(delay_ns / 1'000'000'000), long(delay_ns % 1'000'000'000)};
  pw_loop_update_timer(loop, timer, &value, nullptr, false);
}

}  // namespace kavren::pipewire
