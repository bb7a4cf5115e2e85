// The loops a PipeWire connection runs on. A ThreadLoop is a thread of its own, started at once:
// every call into PipeWire from another thread holds its lock, and a caller may wait on it for an
// answer of the server. A MainLoop runs on the thread that calls run(), until quit().
#pragma once

#include <pipewire/loop.h>
#include <pipewire/main-loop.h>
#include <pipewire/thread-loop.h>

#include <cstdint>
#include <functional>
#include <initializer_list>

namespace kavren::pipewire {

class ThreadLoop {
 public:
  // Initialises PipeWire (for as long as the loop lives) and starts the loop's thread, named
  // `name`; running() tells whether it started.
  explicit ThreadLoop(const char* name);
  // Stops the thread.
  ~ThreadLoop();
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  bool running() const { return running_; }
  pw_loop* loop() const;

  // Holds the loop's lock (recursive) for a scope; the loop's own events run under it too.
  class Lock {
   public:
    explicit Lock(ThreadLoop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

  // Lock held: wakes every caller in wait_until().
  void signal();
  // Lock held, off the loop's thread: waits for signals until `done()` holds, at most `limit_ns`;
  // the loop runs meanwhile. Returns done().
  bool wait_until(const std::function<bool()>& done, int64_t limit_ns);
  // Runs `work` on the loop's thread: later, or at once when called there.
  void invoke(std::function<void()> work);

 private:
  pw_thread_loop* loop_ = nullptr;
  bool running_ = false;
};

class MainLoop {
 public:
  // Initialises PipeWire for as long as the loop lives. Each of `quit_signals` ends run(), as
  // quit() does; they are caught here, before any context is made, since a signal is blocked only
  // in the threads started after it was caught (a context starts its data loop's thread).
  explicit MainLoop(std::initializer_list<int> quit_signals = {});
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Whether the loop could be made.
  bool valid() const { return loop_ != nullptr; }
  pw_loop* loop() const;

  void run();
  void quit();

 private:
  pw_main_loop* loop_ = nullptr;
};

// Arms a timer source of the loop to fire once, `delay_ns` (at least 1) from now.
void arm_timer(pw_loop* loop, spa_source* timer, uint64_t delay_ns);

}  // namespace kavren::pipewire
