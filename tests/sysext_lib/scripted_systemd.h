// A scripted stand-in for the user's service manager: a private D-Bus daemon and, on it,
// org.freedesktop.systemd1 answering the calls the extension manager makes (LoadUnit, unit and
// service properties, StartUnit, StopUnit, EnableUnitFiles, Subscribe and the JobRemoved signal).
// The test says which units exist, which program each runs and how its start ends; the stand-in
// starts no program and records every call. While it lives, DBUS_SESSION_BUS_ADDRESS names its
// bus (restored afterwards).
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace kavren::test {

class ScriptedSystemd {
 public:
  // How a unit's start ends: it says it is ready; its program exits with `code` or is ended by
  // signal `code` before that; the start time-out passes (the program is stopped with SIGTERM);
  // a unit it needs fails.
  enum class Start { kReady, kExit, kSignal, kTimeout, kDependency };
  struct Unit {
    std::string program;
    Start start = Start::kReady;
    int code = 0;
    pid_t main_pid = 0;
  };

  // serve=false: the bus without a service manager on it.
  explicit ScriptedSystemd(bool serve = true);
  ~ScriptedSystemd();
  ScriptedSystemd(const ScriptedSystemd&) = delete;
  ScriptedSystemd& operator=(const ScriptedSystemd&) = delete;

  const std::string& error() const { return error_; }  // empty when it runs

  // A unit with a unit file; any other name reads as not found.
  void add_unit(const std::string& name, const Unit& unit);
  // The unit's program ended by itself (or runs again).
  void set_running(const std::string& name, bool running);
  // The calls so far, one line each: "StartUnit <unit> <mode>", "StopUnit ...",
  // "EnableUnitFiles <unit>...". Reads (LoadUnit, properties) and Subscribe are left out.
  std::vector<std::string> calls();

  struct State {
    Unit unit;
    bool known = false;
    std::string active = "inactive", sub = "dead", result = "success";
    int exec_code = 0, exec_status = 0;
    pid_t main_pid = 0;
  };

 private:
  static int start_unit(sd_bus_message* m, void* self, sd_bus_error* e);
  static int stop_unit(sd_bus_message* m, void* self, sd_bus_error* e);
  static int enable_unit_files(sd_bus_message* m, void* self, sd_bus_error* e);
  static int subscribe(sd_bus_message* m, void* self, sd_bus_error* e);
  static int load_unit(sd_bus_message* m, void* self, sd_bus_error* e);
  static int property(sd_bus* bus, const char* path, const char* interface, const char* property,
                      sd_bus_message* reply, void* self, sd_bus_error* e);
  int finish_job(sd_bus_message* m, const std::string& unit, const std::string& call,
                 const std::string& result);
  void serve();

  std::string dir_, address_, previous_address_, error_;
  bool had_address_ = false;
  std::unique_ptr<ChildProcess> daemon_;
  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, State> units_;
  std::vector<std::string> calls_;
  uint32_t next_job_ = 1;
};

}  // namespace kavren::test
