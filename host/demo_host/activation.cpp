/*
 * Loads the activation library at run time, submits one request and polls until an answer or the
 * time limit. Failures before the request become a result in state 4 with an explanatory message;
 * after it, the result carries what the last poll reported.
 */
#include "activation.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kavren::demo {

namespace {

using ActivateFn = int32_t (*)(const char*);
using StateFn = int32_t (*)(int64_t*, char*, int32_t);

ActivationResult failed(std::string message) {
  ActivationResult result;
  result.state = 4;
  result.message = std::move(message);
  return result;
}

}  // namespace

ActivationResult activate_extension(const std::string& library_path, const std::string& bundle_id,
                                    double limit_seconds) {
  // The library stays loaded for the life of the process, as a host keeps it.
  void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return failed(std::string("cannot load ") + library_path + ": " + dlerror());
  const auto sx_activate = reinterpret_cast<ActivateFn>(dlsym(library, "sx_activate"));
  const auto sx_state = reinterpret_cast<StateFn>(dlsym(library, "sx_state"));
  if (sx_activate == nullptr || sx_state == nullptr) return failed(library_path + " lacks sx_activate or sx_state");

  sx_activate(bundle_id.c_str());
  ActivationResult result;
  char message[512];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
  for (;;) {
    result.state = sx_state(&result.error, message, sizeof message);
    result.message = message;
    // State 1 is the only one that keeps the loop waiting. The state is read before the clock, so
    // even a limit of 0 gets one reading, and a timeout returns state 1, for which active() is
    // false.
    if (result.state != 1 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return result;
}

}  // namespace kavren::demo
