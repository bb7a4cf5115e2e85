// Waiting in tests for something another thread or process does, without guessing a delay.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kavren::test {

// Polls a condition until it holds or 20 s have passed; returns whether it held.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kavren::test
