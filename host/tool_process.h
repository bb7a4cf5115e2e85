// A kavren_cam child of a host application: started with a command and a region, watched through
// the region's status, stopped with the region's stop bit and waited for.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "frame_region.h"

namespace kavren::host {

class ToolProcess {
 public:
  // Starts `tool` with `args`; null (and `error` set) when it cannot be started.
  static std::unique_ptr<ToolProcess> start(const std::string& tool, const std::vector<std::string>& args,
                                            std::string& error);
  ~ToolProcess();  // a tool still running is stopped as stop() does

  // Sets the stop bit in `region` and waits up to five seconds for the tool to end (then kills
  // it). Returns the exit code, or 128 + signal.
  int stop(FrameRegion& region);
  // Waits up to `seconds` for the tool's first heartbeat in `region`: from then on it takes every
  // frame published (one published before it read the counter at its start would never be sent).
  // False when it ended or stayed silent.
  bool wait_until_alive(FrameRegion& region, double seconds);
  // Whether the tool still runs; its exit code once it has ended.
  bool running();
  int exit_code() const { return exit_code_; }

 private:
  explicit ToolProcess(pid_t pid) : pid_(pid) {}
  bool wait_for(double seconds);
  pid_t pid_;
  bool ended_ = false;
  int exit_code_ = -1;
};

}  // namespace kavren::host
