// Counting what a real-time path must never do: allocate memory or take a lock. Include this in
// exactly one file of a test program: it replaces pthread_mutex_lock and pthread_mutex_trylock
// (every module of the process resolves to these first) and counts allocations, through the
// sanitizer's hooks under a sanitizer and by wrapping malloc otherwise. Only the calling thread's
// calls inside count() are counted.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace kavren::test::realtime {

inline thread_local bool t_counting = false;
inline thread_local uint64_t t_allocations = 0;
inline thread_local uint64_t t_locks = 0;

struct Counts {
  uint64_t allocations, locks;
};

template <class F>
Counts count(F&& work) {
  t_allocations = t_locks = 0;
  t_counting = true;
  work();
  t_counting = false;
  return {t_allocations, t_locks};
}

}  // namespace kavren::test::realtime

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  static auto* next = reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (kavren::test::realtime::t_counting) ++kavren::test::realtime::t_locks;
  return next(mutex);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  static auto* next = reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  if (kavren::test::realtime::t_counting) ++kavren::test::realtime::t_locks;
  return next(mutex);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace kavren::test::realtime {
inline void on_malloc(const volatile void*, size_t) {
  if (t_counting) ++t_allocations;
}
inline void on_free(const volatile void*) {}
inline const int kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace kavren::test::realtime
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t size) {
  if (kavren::test::realtime::t_counting) ++kavren::test::realtime::t_allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  if (kavren::test::realtime::t_counting) ++kavren::test::realtime::t_allocations;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, size_t size) {
  if (kavren::test::realtime::t_counting) ++kavren::test::realtime::t_allocations;
  return __libc_realloc(pointer, size);
}
#endif
