// The library called from many threads: one queue and one delegate for concurrent first calls,
// and readers that never see half an answer while callbacks write. Also run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kavren_ids.h"
#include "sx_test_util.h"

namespace ks = kavren::sysext;
namespace sc = kavren::sysext::scripted;

namespace {

// True when every request shares one queue, labelled for the library, and one delegate.
bool one_queue_and_one_delegate(const std::vector<kavren::core::Ref<ks::Request>>& requests) {
  if (requests.empty()) return false;
  for (const auto& r : requests) {
    if (r->queue() != requests[0]->queue() || r->delegate() != requests[0]->delegate() ||
        r->delegate() == nullptr || r->queue()->label() != kavren::kSysextQueueLabel) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The first calls of the process must be the concurrent ones, so the check runs in a freshly
// started copy of this program.
TEST(SysextConcurrency, ConcurrentFirstCallsCreateOneQueueAndOneDelegate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&start, i] {
            start.arrive_and_wait();
            if (i % 2 == 0) {
              sx_activate(kavren::kCameraExtensionBundleId);
            } else {
              sx_query(kavren::kCameraExtensionBundleId);
            }
          });
        }
        for (auto& t : threads) t.join();
        const auto requests = sc::submitted();
        std::exit(requests.size() == kThreads && one_queue_and_one_delegate(requests) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SysextConcurrency, ReadersNeverSeeHalfAnAnswer) {
  constexpr int kRounds = 300;
  // A known answer of each kind before the reader starts.
  sc::finish(kavren::test::submit_one([] { sx_activate(kavren::kCameraExtensionBundleId); }).get(),
             ks::kResultCompleted);
  sc::found_properties(kavren::test::submit_one([] { sx_query(kavren::kCameraExtensionBundleId); }).get(),
                       {ks::ExtensionProperties{"even", "1", false, false, false}});

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      int64_t err = -1;
      char msg[600];
      const int32_t state = sx_state(&err, msg, sizeof msg);
      const std::string m = msg;
      const bool state_ok =
          (state == 1 && err == 0 && m == "waiting for macOS") ||
          (state == 2 && err == 0 && m == "needs approval in System Settings") ||
          (state == 3 && err == 0 && m == "active") ||
          (state == 4 && err > 0 && m == "failure " + std::to_string(err)) ||
          (state == 5 && err == 0 && m == "will be active after a restart");

      int32_t enabled = -1, awaiting = -1;
      char ver[64];
      const int32_t props = sx_props(&enabled, &awaiting, ver, sizeof ver);
      const std::string v = ver;
      // Every answer below is all-odd or all-even: flags and version change together.
      const bool props_ok = props < 0 || (props == 1 && enabled == awaiting &&
                                           v == (enabled ? "odd" : "even"));
      if (!state_ok || !props_ok) bad.fetch_add(1);
    }
  });

  for (int i = 1; i <= kRounds; ++i) {
    auto activation = kavren::test::submit_one([] { sx_activate(kavren::kCameraExtensionBundleId); });
    sc::needs_user_approval(activation.get());
    if (i % 3 == 0) {
      sc::fail(activation.get(), ks::Error{i, "failure " + std::to_string(i)});
    } else {
      sc::finish(activation.get(), i % 3 == 1 ? ks::kResultCompleted : 1);
    }
    auto query = kavren::test::submit_one([] { sx_query(kavren::kCameraExtensionBundleId); });
    const bool odd = i % 2 == 1;
    sc::found_properties(query.get(),
                         {ks::ExtensionProperties{odd ? "odd" : "even", "1", odd, odd, false}});
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}
