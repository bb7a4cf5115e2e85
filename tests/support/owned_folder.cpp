#include "owned_folder.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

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
    end_programs_in(entry.path().string());
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

// The processes whose program lies inside the folder (also when the file was removed since).
std::vector<pid_t> programs_in(const std::string& folder) {
  std::vector<pid_t> found;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failure)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;  // gone meanwhile, or not ours to read
    const std::string program = std::filesystem::read_symlink(entry.path() / "exe", unreadable).string();
    if (!unreadable && program.rfind(folder + "/", 0) == 0) found.push_back(pid_t(std::atol(name.c_str())));
  }
  return found;
}

}  // namespace

void end_programs_in(const std::string& folder) {
  const std::vector<pid_t> programs = programs_in(folder);
  for (pid_t pid : programs) kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (pid_t pid : programs) {
    while (process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

std::string make_owned_folder(const std::string& kind) {
  sweep_abandoned(kind);
  std::string path = "/tmp/kavren-" + kind + "-" + std::to_string(getpid()) + "-XXXXXX";
  return mkdtemp(path.data()) != nullptr ? path : "";
}

}  // namespace kavren::test
