// Tells when a session manager starts again after one went away: the "default" metadata object,
// which the session manager makes, reappears. A session manager started while a client's audio
// nodes stand idle after running under the one before it cannot take them on (WirePlumber 0.4
// sets their format and port configuration and waits for new ports that never come), and it links
// nothing at all, for any program, while one node waits so; nodes made anew it takes on at once.
#pragma once

#include <pipewire/pipewire.h>

#include <functional>

namespace kavren::audiod {

class SessionManagerWatch {
 public:
  // `returned` runs on the loop's thread each time a session manager appears after one went.
  SessionManagerWatch(pw_core* core, std::function<void()> returned);
  ~SessionManagerWatch();
  SessionManagerWatch(const SessionManagerWatch&) = delete;
  SessionManagerWatch& operator=(const SessionManagerWatch&) = delete;

 private:
  static void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props);
  static void on_global_remove(void* data, uint32_t id);

  std::function<void()> returned_;
  pw_registry* registry_ = nullptr;
  spa_hook listener_{};
  uint32_t metadata_ = SPA_ID_INVALID;  // the default metadata while it is there
  bool went_ = false;
};

}  // namespace kavren::audiod
