// Activating the camera extension the way a host application does: load libkavren_sysext at run
// time, submit the activation and poll its state until the system has answered.
#pragma once

#include <cstdint>
#include <string>

namespace kavren::demo {

struct ActivationResult {
  int32_t state = 0;  // the library's activation state; 3 and 5 mean active
  int64_t error = 0;
  std::string message;
  bool active() const { return state == 3 || state == 5; }
};

// Loads the library at `library_path`, activates `bundle_id` and waits up to `limit_seconds` for
// an answer. A library that cannot be loaded ends in state 4 with the loader's message.
ActivationResult activate_extension(const std::string& library_path, const std::string& bundle_id,
                                    double limit_seconds);

}  // namespace kavren::demo
