/*
 * Turns SIGINT and SIGTERM into a flag that waits and run loops poll, so a pause ends within about
 * 10 ms of the signal and the caller returns through its normal cleanup.
 */
#include "interrupt.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace kavren::bench {

namespace {
volatile std::sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }
}  // namespace

void catch_interrupt() {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
}

bool interrupted() { return g_interrupted != 0; }

void pause_for(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!interrupted() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kavren::bench
