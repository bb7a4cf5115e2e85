// The user's service manager (systemd's user instance), reached on the user's bus through its
// interface org.freedesktop.systemd1: what the extension manager needs to run an extension as a
// user unit. The bus is the one the service manager itself uses: $DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

typedef struct sd_bus sd_bus;

namespace kavren::sysext::linux_manager {

// A unit as the service manager reports it.
struct UnitState {
  std::string load_state;    // "loaded" when a unit file was found, "not-found", ...
  std::string active_state;  // "active", "activating", "inactive", "failed", ...
  std::string sub_state;     // for a service: "running", "dead", "auto-restart", ...
  std::string program;       // the first ExecStart's program
  pid_t main_pid = 0;
  std::string result;        // how the service last ended: "success", "exit-code", "timeout", ...
  int exec_main_code = 0;    // CLD_EXITED, CLD_KILLED or CLD_DUMPED for the main process's end
  int exec_main_status = 0;  // its exit status or signal

  bool running() const { return active_state == "active" && sub_state == "running"; }
};

class ServiceManager {
 public:
  // The user's service manager, or none when no bus can be reached or nothing answers there for
  // the service manager (a container, a test).
  static std::unique_ptr<ServiceManager> connect();
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // The unit's state (loading its file if the manager has not yet); none when the call failed.
  std::optional<UnitState> state(const std::string& unit);
  // Starts (or stops) the unit and waits up to timeout for the job to end. Returns the job's
  // result ("done", "failed", "dependency", ...), or none when the call failed (*error says why)
  // or no result came in time.
  std::optional<std::string> start(const std::string& unit, std::chrono::milliseconds timeout,
                                   std::string* error);
  std::optional<std::string> stop(const std::string& unit, std::chrono::milliseconds timeout,
                                  std::string* error);
  // Enables the unit file (its [Install] section), as `systemctl --user enable` does. Returns
  // true, or false with *error set.
  bool enable(const std::string& unit, std::string* error);

 private:
  explicit ServiceManager(sd_bus* bus) : bus_(bus) {}
  std::optional<std::string> run_job(const char* method, const std::string& unit,
                                     std::chrono::milliseconds timeout, std::string* error);
  std::optional<std::string> unit_path(const std::string& unit);

  sd_bus* bus_;
};

}  // namespace kavren::sysext::linux_manager
