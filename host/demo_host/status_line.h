// The demo host's one line of status: each tool's state, message, heartbeat age and frames. On a
// terminal it is rewritten in place; otherwise a plain line is written when it changes, at most
// once a second.
#pragma once

#include <cstdio>
#include <string>

#include "frame_region.h"

namespace kavren::demo {

class StatusLine {
 public:
  explicit StatusLine(std::FILE* out);
  // Shows the status of the named tools (a null region is left out).
  void show(const std::string& phase, const char* name_a, host::FrameRegion* a, const char* name_b,
            host::FrameRegion* b);
  // Ends the line being rewritten, so that following output starts on a line of its own.
  void finish();

 private:
  std::FILE* out_;
  bool terminal_;
  bool open_line_ = false;
  std::string last_plain_;
  double last_plain_at_ = 0;
};

// "state 2 connected to KAVREN Camera, heartbeat 0.1 s ago, 123 frames"
std::string describe(const host::ToolStatus& status, double now_seconds);

}  // namespace kavren::demo
