// The main run loop: it waits until stopped from another thread, and a stop made first is kept.
// A runner thread is known to wait in the loop when the kernel shows it asleep before it returned.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "eventually.h"
#include "kavren/core/run_loop.h"

namespace {

// Runs the main run loop on a thread of its own and tells whether it returned.
class Runner {
 public:
  Runner()
      : thread_([this] {
          tid_ = pid_t(syscall(SYS_gettid));
          kavren::core::run_main_run_loop();
          returned_ = true;
        }) {}
  // A stop releases a runner that a failed expectation left waiting.
  ~Runner() {
    if (!returned_) kavren::core::stop_main_run_loop();
    thread_.join();
  }

  bool returned() const { return returned_; }
  // Until the thread sleeps in the kernel (it waits in the loop) or has returned; false after 20 s.
  bool asleep_or_returned() const {
    return kavren::test::eventually([&] { return returned_ || (tid_ != 0 && state() == 'S'); });
  }

 private:
  char state() const {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid_.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
  }

  std::atomic<pid_t> tid_{0};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

TEST(RunLoop, RunsUntilStoppedFromAnotherThread) {
  Runner runner;
  ASSERT_TRUE(runner.asleep_or_returned());
  EXPECT_FALSE(runner.returned()) << "returned without a stop";
  kavren::core::stop_main_run_loop();
  EXPECT_TRUE(kavren::test::eventually([&] { return runner.returned(); }));
}

TEST(RunLoop, AStopBeforeTheRunEndsItAtOnceAndIsUsedUp) {
  kavren::core::stop_main_run_loop();
  {
    Runner first;
    EXPECT_TRUE(kavren::test::eventually([&] { return first.returned(); })) << "the stop made first was lost";
  }
  Runner second;
  ASSERT_TRUE(second.asleep_or_returned());
  EXPECT_FALSE(second.returned()) << "one stop ended two runs";
}

}  // namespace
