// The element's watch of its tool, from its own thread: the status the region shows, the tool's
// end with its exit code, and a prompt stop while the tool still runs.
#include "tool_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "eventually.h"
#include "process.h"

namespace kavren::gst {
namespace {

struct Seen {
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::atomic<int> exit_code{-1};
};

TEST(ToolWatch, ReportsTheStatusAndTheToolsEnd) {
  std::string error;
  const std::string name = test::unique_shm_name("watch");
  const test::ShmCleanup cleanup(name);
  auto region = host::FrameRegion::create(name, 30, error);
  ASSERT_NE(region, nullptr) << error;
  // As the tool writes it, before the watch begins (a write while it reads would be another
  // process's in real use).
  shm::store_field(region->region().header.state, int32_t(shm::kStateWaiting));
  std::strcpy(region->region().header.message, "looking for KAVREN Camera");
  auto tool = host::ToolProcess::start("/bin/sh", {"-c", "sleep 0.2; exit 3"}, error);
  ASSERT_NE(tool, nullptr) << error;
  Seen seen;
  {
    ToolWatch watch(
        *region, *tool,
        [&](const host::ToolStatus& s) {
          std::lock_guard<std::mutex> lock(seen.mutex);
          seen.statuses.push_back(std::to_string(s.state) + " " + s.message);
        },
        [&](int code, const host::ToolStatus& last) {
          EXPECT_EQ(last.message, "looking for KAVREN Camera");
          seen.exit_code = code;
        });
    EXPECT_TRUE(test::eventually([&] { return seen.exit_code == 3; }));
  }
  EXPECT_EQ(seen.statuses, std::vector<std::string>{"1 looking for KAVREN Camera"});
  region->remove();
}

TEST(ToolWatch, StopsAtOnceWhileTheToolRuns) {
  std::string error;
  const std::string name = test::unique_shm_name("watch-stop");
  const test::ShmCleanup cleanup(name);
  auto region = host::FrameRegion::create(name, 30, error);
  ASSERT_NE(region, nullptr) << error;
  auto tool = host::ToolProcess::start("/bin/sleep", {"30"}, error);
  ASSERT_NE(tool, nullptr) << error;
  std::atomic<int> ends{0}, statuses{0};
  {
    ToolWatch watch(*region, *tool, [&](const host::ToolStatus&) { ++statuses; }, [&](int, const host::ToolStatus&) { ++ends; });
  }
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(statuses, 0) << "a new region has nothing to report";
  EXPECT_TRUE(tool->running());
  region->remove();
}

}  // namespace
}  // namespace kavren::gst
