// A small non-recursive lock (os_unfair_lock's stand-in), held for a few field accesses only.
// Meets BasicLockable, so std::lock_guard works with it.
#pragma once

#include <mutex>

namespace kavren::core {

class UnfairLock {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace kavren::core
