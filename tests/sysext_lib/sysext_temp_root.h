// A temporary root for the Linux system-extension manager: XDG_DATA_HOME and XDG_STATE_HOME point
// into a fresh folder while it lives, and DBUS_SESSION_BUS_ADDRESS at a bus that is not there, so
// that no user's service manager is reached (extensions start detached unless a test brings its
// own service manager). Extensions are installed by copying their staged build
// folder. On destruction every extension recorded there is stopped, every program still running
// from the folder is killed and the folder is removed, so a test leaves no process and no file
// behind; what a killed test process left is swept by the next root made (owned_folder.h).
#pragma once

#include <optional>
#include <string>

namespace kavren::test {

class SysextTempRoot {
 public:
  SysextTempRoot();
  ~SysextTempRoot();
  SysextTempRoot(const SysextTempRoot&) = delete;
  SysextTempRoot& operator=(const SysextTempRoot&) = delete;

  const std::string& path() const { return root_; }
  std::string extensions_folder() const;  // $XDG_DATA_HOME/kavren/extensions
  std::string state_folder() const;       // $XDG_STATE_HOME/kavren

  // Copies a staged extension folder (program and identity file) to extensions_folder()/<id>.
  // Returns the installed folder.
  std::string install(const std::string& staged_folder, const std::string& identifier) const;

  // Stops every extension recorded under the state folder.
  void stop_all() const;

 private:
  std::string root_;
  std::optional<std::string> previous_bus_;
};

// Waits (up to a generous deadline) until the process is gone; true when it is.
bool wait_until_gone(int pid);

}  // namespace kavren::test
