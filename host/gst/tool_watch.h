// Watches a kavren_cam child from a thread of its own: reports each change of the tool's state or
// message as the region shows it, and the tool's end, until it is stopped. A GStreamer element
// has no loop of its own to poll them from.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "frame_region.h"
#include "tool_process.h"

namespace kavren::gst {

class ToolWatch {
 public:
  using StatusChanged = std::function<void(const host::ToolStatus&)>;
  using Ended = std::function<void(int exit_code, const host::ToolStatus& last)>;

  // The callbacks run on the watch's thread. While the watch runs, only it asks the tool whether
  // it still runs.
  ToolWatch(host::FrameRegion& region, host::ToolProcess& tool, StatusChanged status_changed, Ended ended);
  ~ToolWatch();  // stops the thread and waits for it
  ToolWatch(const ToolWatch&) = delete;
  ToolWatch& operator=(const ToolWatch&) = delete;

 private:
  void run();

  host::FrameRegion& region_;
  host::ToolProcess& tool_;
  StatusChanged status_changed_;
  Ended ended_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kavren::gst
