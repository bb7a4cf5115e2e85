#include "owned_folder.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "process.h"

namespace kavren::test {

namespace {

// Removes /tmp/kavren-KIND-PID-* whose PID no longer runs. A PID taken again by another process
// keeps its folder; that costs a folder, never a running test's.
void sweep_abandoned(const std::string& kind) {
  const std::string prefix = "kavren-" + kind + "-";
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", failure)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
    const pid_t owner = pid_t(std::atol(rest.substr(0, dash).c_str()));
    if (owner == getpid() || process_alive(owner)) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

std::string make_owned_folder(const std::string& kind) {
  sweep_abandoned(kind);
  std::string path = "/tmp/kavren-" + kind + "-" + std::to_string(getpid()) + "-XXXXXX";
  return mkdtemp(path.data()) != nullptr ? path : "";
}

}  // namespace kavren::test
