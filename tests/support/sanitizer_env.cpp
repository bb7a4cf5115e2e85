/*
 * Builds the environment entries from the runtimes named by KAVREN_SANITIZER_RUNTIMES at compile
 * time.
 */
#include "sanitizer_env.h"

namespace kavren::test {

std::vector<std::string> sanitizer_preload_env() {
  const std::string runtimes = KAVREN_SANITIZER_RUNTIMES;
  if (runtimes.empty()) return {};
  return {"LD_PRELOAD=" + runtimes, "ASAN_OPTIONS=detect_leaks=0"};
}

}  // namespace kavren::test
