/*
 * Keeps deadlines in a map sorted by deadline, then id, and calls each fire function when its time
 * has come. On the real clock a detached thread sleeps until the earliest entry and lets fire_due
 * collect and call what is due. While a test clock is installed that thread idles, and
 * advance_test_clock calls fire_due on its caller's thread instead. One mutex guards the maps and
 * the clock state, and is released before a fire function runs.
 */
#include "scheduler.h"

#include <chrono>
#include <ctime>
#include <vector>

namespace kavren::core::detail {

uint64_t real_host_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

Scheduler& Scheduler::instance() {
  // Lives for the whole process, like the system service it stands in for; never destroyed, so
  // no exit-time destructor races a worker that still posts work.
  static Scheduler* const scheduler = new Scheduler();
  return *scheduler;
}

// thread_ is the last member declared, so the mutex, maps and flags that run() uses exist before
// the thread starts.
Scheduler::Scheduler() : thread_([this] { run(); }) { thread_.detach(); }

uint64_t Scheduler::now_ns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return test_active_ ? test_now_ns_ : real_host_ns();
}

bool Scheduler::test_clock_active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return test_active_;
}

size_t Scheduler::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

uint64_t Scheduler::add(uint64_t deadline_ns, std::function<void()> fire) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = test_active_ ? test_now_ns_ : real_host_ns();
    if (deadline_ns > now) {
      const uint64_t id = next_id_++;
      entries_.emplace(std::make_pair(deadline_ns, id), std::move(fire));
      deadline_of_.emplace(id, deadline_ns);
      // The new entry may be earlier than the one the thread is sleeping for, so it must look
      // again.
      wake_.notify_one();
      return id;
    }
  }
  fire();
  // Real ids start at 1, so 0 matches no entry and remove(0) does nothing.
  return 0;
}

void Scheduler::remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = deadline_of_.find(id);
  if (it == deadline_of_.end()) return;
  entries_.erase({it->second, id});
  deadline_of_.erase(it);
}

// Takes every entry due now, in deadline order, and fires them outside the lock.
void Scheduler::fire_due() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = test_active_ ? test_now_ns_ : real_host_ns();
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      // Forgotten before it fires: a remove() from now on finds nothing and cannot stop the call.
      deadline_of_.erase(entries_.begin()->first.second);
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
  }
  for (auto& fire : due) fire();
}

void Scheduler::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (test_active_ || entries_.empty()) {
      // No predicate is needed, since the loop checks everything again after any wake-up, spurious
      // ones included.
      wake_.wait(lock);
      continue;
    }
    const uint64_t deadline = entries_.begin()->first.first;
    if (deadline > real_host_ns()) {
      wake_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
      continue;
    }
    lock.unlock();
    fire_due();
    lock.lock();
  }
}

void Scheduler::install_test_clock(uint64_t start_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  test_active_ = true;
  test_now_ns_ = start_ns;
  // Gets the thread out of a timed wait on the real clock, so it goes idle.
  wake_.notify_one();
}

void Scheduler::remove_test_clock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    test_active_ = false;
    wake_.notify_one();
  }
}

void Scheduler::advance_test_clock(uint64_t ns) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!test_active_) return;
    test_now_ns_ = add_saturating(test_now_ns_, ns);
  }
  fire_due();
}

}  // namespace kavren::core::detail
