#include "tool_watch.h"

#include <chrono>

namespace kavren::gst {

namespace {
// Often enough that a state change or the tool's end is reported within a glance.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
}  // namespace

ToolWatch::ToolWatch(host::FrameRegion& region, host::ToolProcess& tool, StatusChanged status_changed,
                     Ended ended)
    : region_(region), tool_(tool), status_changed_(std::move(status_changed)), ended_(std::move(ended)) {
  thread_ = std::thread([this] { run(); });
}

ToolWatch::~ToolWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ToolWatch::run() {
  host::ToolStatus last{0, "", 0, 0};  // what a new region holds: nothing to report yet
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const host::ToolStatus now = region_.status();
    if (now.state != last.state || now.message != last.message) {
      last = now;
      status_changed_(now);
    }
    if (!tool_.running()) {
      ended_(tool_.exit_code(), now);
      return;
    }
    wake_.wait_for(lock, kPollInterval, [this] { return stopping_; });
  }
}

}  // namespace kavren::gst
