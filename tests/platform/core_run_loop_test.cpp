// The main run loop: it waits until stopped from another thread, and a stop made first is kept.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kavren/core/run_loop.h"

TEST(RunLoop, RunsUntilStoppedFromAnotherThread) {
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    kavren::core::run_main_run_loop();
    returned = true;
  });
  kavren::core::stop_main_run_loop();
  runner.join();  // returns only because of the stop
  EXPECT_TRUE(returned.load());
}

TEST(RunLoop, AStopBeforeTheRunEndsItAtOnceAndIsUsedUp) {
  kavren::core::stop_main_run_loop();
  kavren::core::run_main_run_loop();  // would block for ever without the kept stop
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    kavren::core::run_main_run_loop();
    returned = true;
  });
  kavren::core::stop_main_run_loop();
  runner.join();
  EXPECT_TRUE(returned.load());
}
