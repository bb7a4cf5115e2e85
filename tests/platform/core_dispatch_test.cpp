// Serial queues, the global queue, once-only initialisation and the unfair lock, on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kavren/core/unfair_lock.h"
#include "kavren/dispatch/once.h"
#include "kavren/dispatch/queue.h"
#include "kavren/dispatch/semaphore.h"

namespace kc = kavren::core;
namespace kd = kavren::dispatch;

TEST(SerialQueue, RunsWorkOneAtATimeInSubmissionOrder) {
  kc::Ref<kd::Queue> q = kd::Queue::make_serial("com.kavren.test.serial");
  EXPECT_EQ(q->label(), "com.kavren.test.serial");
  constexpr int kProducers = 4, kItems = 500;
  std::atomic<int> inside{0};
  bool overlap = false;                       // written only by queue work
  std::vector<std::vector<int>> seen(kProducers);  // per producer, in run order
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        q->async([&, p, i] {
          if (inside.fetch_add(1) != 0) overlap = true;
          seen[p].push_back(i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  q->sync([] {});
  EXPECT_FALSE(overlap);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), size_t(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

TEST(SerialQueue, SyncFromItsOwnWorkRunsInline) {
  kc::Ref<kd::Queue> q = kd::Queue::make_serial("com.kavren.test.inline");
  int order = 0;
  q->sync([&] {
    EXPECT_TRUE(q->is_current());
    q->sync([&] { order = 1; });
    EXPECT_EQ(order, 1);
  });
  EXPECT_FALSE(q->is_current());
}

TEST(SerialQueue, PendingWorkRunsAfterTheLastReferenceIsDropped) {
  std::atomic<int> ran{0};
  auto done = kd::Semaphore::make(0);
  kc::Ref<kd::Queue> q = kd::Queue::make_serial("com.kavren.test.drop");
  for (int i = 0; i < 3; ++i) q->async([&ran] { ++ran; });
  q = nullptr;  // waits for the pending work
  EXPECT_EQ(ran.load(), 3);

  // The last reference may also end inside the queue's own work.
  kc::Ref<kd::Queue> self = kd::Queue::make_serial("com.kavren.test.self");
  kd::Queue* raw = self.get();
  raw->async([self = std::move(self), done]() mutable {
    self = nullptr;
    done->signal();
  });
  EXPECT_EQ(done->wait(kd::kForever), kc::kStatusOk);
}

TEST(SerialQueue, DeferredWorkHoldingTheLastReferenceNeverStallsOtherDeadlines) {
  // The queue's only reference is the one `after` keeps. Its work waits for a second deadline;
  // dropping that reference where deadlines are served would wait for the work, which would wait
  // for the deadline for ever.
  auto released = kd::Semaphore::make(0);
  auto done = kd::Semaphore::make(0);
  kc::Ref<kd::Queue> q = kd::Queue::make_serial("com.kavren.test.deferred-last");
  kd::after(1'000'000, q.get(), [released, done] {
    released->wait(kd::kForever);
    done->signal();
  });
  q = nullptr;
  kd::after(5'000'000, kd::global_queue(), [released] { released->signal(); });
  EXPECT_EQ(done->wait(20'000'000'000), kc::kStatusOk);
}

TEST(GlobalQueue, RunsWorkConcurrently) {
  // Two items that each wait for the other can only finish when they run at the same time.
  auto a = kd::Semaphore::make(0), b = kd::Semaphore::make(0), done = kd::Semaphore::make(0);
  kd::global_queue()->async([=] {
    a->signal();
    b->wait(kd::kForever);
    done->signal();
  });
  kd::global_queue()->async([=] {
    b->signal();
    a->wait(kd::kForever);
    done->signal();
  });
  EXPECT_EQ(done->wait(kd::kForever), kc::kStatusOk);
  EXPECT_EQ(done->wait(kd::kForever), kc::kStatusOk);
  EXPECT_EQ(kc::retain_count(kd::global_queue()), 1);  // never counted, never destroyed
}

TEST(Once, RunsExactlyOnceUnderConcurrentFirstCalls) {
  kd::OnceToken token;
  std::atomic<int> runs{0};
  std::atomic<bool> go{false};
  int value = 0;  // written by the one run, read by every caller after once() returns
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      kd::once(token, [&] {
        ++runs;
        value = 42;
      });
      if (value != 42) ++mismatches;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(UnfairLock, ExcludesConcurrentWriters) {
  kc::UnfairLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard<kc::UnfairLock> guard(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(Semaphore, SignalBeforeWaitAndNegativeCount) {
  EXPECT_FALSE(kd::Semaphore::make(-1));
  auto s = kd::Semaphore::make(1);
  EXPECT_EQ(s->wait(0), kc::kStatusOk);
  EXPECT_EQ(s->wait(0), kd::kStatusTimedOut);
  std::thread t([s] { s->signal(); });
  EXPECT_EQ(s->wait(kd::kForever), kc::kStatusOk);
  t.join();
}
