/*
 * Gives a test its own data and state folders by pointing the process's environment into a fresh
 * folder, and clears up in the destructor. The manager finds its folders through those variables,
 * so a root must exist before the library is first used in a test and outlive the extensions
 * started under it. The environment belongs to the whole process, so two roots should not be alive
 * at once.
 */
#include "sysext_temp_root.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kavren/sysext/linux_extensions.h"
#include "owned_folder.h"

namespace fs = std::filesystem;
namespace lm = kavren::sysext::linux_manager;

namespace kavren::test {

SysextTempRoot::SysextTempRoot() {
  root_ = make_owned_folder("sysext");
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  // Copied into a string before the setenv below, which may invalidate the pointer getenv
  // returned.
  if (const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS")) previous_bus_ = bus;
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);
}

SysextTempRoot::~SysextTempRoot() {
  // Has to come before the folder is removed, since the records naming the running extensions lie
  // inside it.
  stop_all();
  // Extensions recorded elsewhere (a test that pointed XDG_STATE_HOME at another folder after this
  // root was made) still run from this root's programs.
  if (!root_.empty()) end_programs_in(root_);
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
  if (previous_bus_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_bus_->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

std::string SysextTempRoot::extensions_folder() const { return root_ + "/data/kavren/extensions"; }
std::string SysextTempRoot::state_folder() const { return root_ + "/state/kavren"; }

std::string SysextTempRoot::install(const std::string& staged_folder,
                                    const std::string& identifier) const {
  const std::string folder = extensions_folder() + "/" + identifier;
  fs::create_directories(folder);
  fs::copy(staged_folder, folder,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return folder;
}

void SysextTempRoot::stop_all() const {
  std::error_code ec;
  // If no extension was ever recorded the folder is missing; ec takes that error and the loop runs
  // zero times.
  for (const auto& entry : fs::directory_iterator(state_folder() + "/extensions", ec)) {
    if (entry.path().extension() != ".record") continue;
    // stem() drops only the last suffix, so "a.b.c.record" gives the identifier "a.b.c".
    if (const auto record = lm::read_record(entry.path().stem().string())) {
      lm::stop(*record);
    }
  }
}

bool wait_until_gone(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Gone, or a zombie waiting for init: either way it no longer runs.
    if (kill(pid, 0) != 0 || !fs::exists("/proc/" + std::to_string(pid) + "/exe")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace kavren::test
