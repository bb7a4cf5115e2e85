/*
 * Compares the parent process ID stored by remember_parent with a fresh getppid() on each query,
 * so remember_parent must run before either test.
 */
#include "parent_watch.h"

#include <unistd.h>

#include <atomic>

namespace {
std::atomic<pid_t> g_parent{0};
}

void remember_parent() { g_parent.store(getppid(), std::memory_order_relaxed); }

bool parent_gone() {
  const pid_t parent = g_parent.load(std::memory_order_relaxed);
  return parent == 1 || getppid() != parent;
}

bool parent_left() {
  const pid_t parent = g_parent.load(std::memory_order_relaxed);
  return parent != 1 && getppid() != parent;
}
