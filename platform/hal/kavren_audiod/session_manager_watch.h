// Tells when a session manager starts again after one went away: the "default" metadata object,
// which the session manager makes, reappears. A session manager started while a client's audio
// nodes stand idle after running under the one before it cannot take them on (WirePlumber 0.4
// sets their format and port configuration and waits for new ports that never come), and it links
// nothing at all, for any program, while one node waits so; nodes made anew it takes on at once.
// It reads the globals the daemon's connection lists (loop thread).
#pragma once

#include <spa/utils/defs.h>

#include <cstdint>
#include <functional>

#include "kavren/pipewire/properties.h"

namespace kavren::audiod {

class SessionManagerWatch {
 public:
  // `returned` runs each time a session manager appears after one went.
  explicit SessionManagerWatch(std::function<void()> returned) : returned_(std::move(returned)) {}

  // A global of the server's registry comes or goes.
  void global_added(uint32_t id, const char* type, const pipewire::Properties& props);
  void global_removed(uint32_t id);

 private:
  std::function<void()> returned_;
  uint32_t metadata_ = SPA_ID_INVALID;  // the default metadata while it is there
  bool went_ = false;
};

}  // namespace kavren::audiod
