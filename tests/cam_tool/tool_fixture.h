// Shared pieces of the in-process command tests: a real region the host library made, the scripted
// capture back end reset before each test, the tool's output channels captured, and waiting for a
// condition with a generous deadline.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "eventually.h"
#include "frame_region.h"
#include "kavren/capture/scripted.h"
#include "parent_watch.h"
#include "process.h"
#include "shm.h"

namespace kavren::test {

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture::scripted::reset();
    remember_parent();
    std::string error;
    host_ = host::FrameRegion::create(name_, 30, error);
    ASSERT_NE(host_, nullptr) << error;
  }
  void TearDown() override {
    if (host_) host_->remove();
    if (g_shm != nullptr) munmap(g_shm, shm::kRegionSize);  // the command's own mapping
    g_shm = nullptr;
  }

  host::ToolStatus status() { return host_->status(); }
  bool wait_for_state(int32_t state) {
    return eventually([&] { return status().state == state; });
  }

  std::string name_ = unique_shm_name("cam-tool");
  std::unique_ptr<host::FrameRegion> host_;
};

}  // namespace kavren::test
