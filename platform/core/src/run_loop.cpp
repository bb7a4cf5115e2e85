/*
 * Parks the calling thread until another one requests a stop. The request is a flag under the
 * mutex, so a stop that comes before the run is not lost: that run returns at once.
 */
#include "kavren/core/run_loop.h"

#include <condition_variable>
#include <mutex>

namespace kavren::core {
namespace {

struct RunLoop {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop_requested = false;
};

RunLoop& main_loop() {
  static RunLoop* const loop = new RunLoop();
  return *loop;
}

}  // namespace

void run_main_run_loop() {
  RunLoop& loop = main_loop();
  std::unique_lock<std::mutex> lock(loop.mutex);
  loop.wake.wait(lock, [&] { return loop.stop_requested; });
  // Consumes the request, so a later run waits again.
  loop.stop_requested = false;
}

void stop_main_run_loop() {
  RunLoop& loop = main_loop();
  std::lock_guard<std::mutex> lock(loop.mutex);
  loop.stop_requested = true;
  loop.wake.notify_all();
}

}  // namespace kavren::core
