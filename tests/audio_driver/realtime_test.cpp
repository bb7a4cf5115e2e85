// NullAudio_DoIOOperation runs on the real-time IO thread: it must neither allocate nor take a
// lock. This program counts both, for the calling thread, around the IO entries of the loaded
// plug-in; a control call that does allocate and lock shows that the counters see the plug-in.
#include <dlfcn.h>
#include <pthread.h>

#include <vector>

#include "driver_fixture.h"

namespace {

thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_locks = 0;

}  // namespace

// Lock acquisitions: the plug-in's calls resolve to these before the C library's.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  static auto* next = reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (t_counting) ++t_locks;
  return next(mutex);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  static auto* next = reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  if (t_counting) ++t_locks;
  return next(mutex);
}

// Allocations: under a sanitizer through its allocation hooks, otherwise by wrapping malloc.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace {
void on_malloc(const volatile void*, size_t) {
  if (t_counting) ++t_allocations;
}
void on_free(const volatile void*) {}
const int kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t size) {
  if (t_counting) ++t_allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  if (t_counting) ++t_allocations;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, size_t size) {
  if (t_counting) ++t_allocations;
  return __libc_realloc(pointer, size);
}
#endif

namespace kavren::audio::testing {
namespace {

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

using RealTimeTest = DriverTest;

TEST_F(RealTimeTest, DoIOOperationNeitherAllocatesNorLocks) {
  ASSERT_EQ(driver().StartIO(ref(), kDevice, 1), 0);
  std::vector<Float32> buffer(2 * 4096, 0.5f);
  AudioServerPlugInIOCycleInfo info = {};
  const Counts io = count([&] {
    for (int cycle = 0; cycle < 8; ++cycle) {
      info.mOutputTime.mSampleTime = info.mInputTime.mSampleTime = 16384.0 * cycle - 100.0;
      for (UInt32 frames : {512u, 4096u}) {
        EXPECT_EQ(driver().DoIOOperation(ref(), kDevice, kOutputStream, 1, kAudioServerPlugInIOOperationWriteMix,
                                         frames, &info, buffer.data(), nullptr),
                  0);
        EXPECT_EQ(driver().DoIOOperation(ref(), kDevice, kInputStream, 1, kAudioServerPlugInIOOperationReadInput,
                                         frames, &info, buffer.data(), nullptr),
                  0);
      }
    }
  });
  EXPECT_EQ(io.allocations, 0u);
  EXPECT_EQ(io.locks, 0u);

  // The control: a device name is a new string, and the clock reads under the IO lock.
  Float64 sample_time = 0;
  UInt64 host_time = 0, seed = 0;
  const Counts control = count([&] {
    core::release(get(kDevice, kAudioObjectPropertyName).as<CFObject>());
    driver().GetZeroTimeStamp(ref(), kDevice, 1, &sample_time, &host_time, &seed);
  });
  EXPECT_GT(control.allocations, 0u);
  EXPECT_GT(control.locks, 0u);
}

}  // namespace
}  // namespace kavren::audio::testing
