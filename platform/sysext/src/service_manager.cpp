// The user's service manager over sd-bus: units loaded, read, started, stopped and enabled through
// org.freedesktop.systemd1.Manager, and a job's end awaited through its JobRemoved signal.
#include "service_manager.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace kavren::sysext::linux_manager {

namespace {

constexpr char kService[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
constexpr char kServiceInterface[] = "org.freedesktop.systemd1.Service";
// Every call is answered at once by a working service manager; a job's end is awaited apart.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;

// Frees what sd-bus hands out when the scope ends.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
  // r must be a negative errno value, as sd-bus returns them. The bus's own message is preferred;
  // without one, as when a reply arrives but cannot be read, -ETIMEDOUT for example becomes the
  // system's text for ETIMEDOUT.
  std::string text(int r) const {
    return error.message != nullptr ? error.message : std::strerror(-r);
  }
};
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};
// Releasing the slot also removes the match it stands for, so its handler is not called
// afterwards.
struct Slot {
  sd_bus_slot* s = nullptr;
  ~Slot() { sd_bus_slot_unref(s); }
};

// None means the property could not be read; an empty string is a valid value. sd-bus allocates
// the string and leaves the caller to free it.
std::optional<std::string> string_property(sd_bus* bus, const std::string& path, const char* interface,
                                           const char* name) {
  BusError e;
  char* value = nullptr;
  if (sd_bus_get_property_string(bus, kService, path.c_str(), interface, name, &e.error, &value) < 0) {
    return std::nullopt;
  }
  std::string out(value);
  free(value);
  return out;
}

// T must have exactly the size of the D-Bus type named by type, since sd-bus writes through an
// untyped pointer: 'u' needs a uint32_t and 'i' an int32_t.
template <class T>
bool trivial_property(sd_bus* bus, const std::string& path, const char* name, char type, T* out) {
  BusError e;
  return sd_bus_get_property_trivial(bus, kService, path.c_str(), kServiceInterface, name, &e.error,
                                     type, out) >= 0;
}

// The program of the first ExecStart entry (path, argv, flags, times, PID, code, status).
std::optional<std::string> exec_start_program(sd_bus* bus, const std::string& path) {
  BusError e;
  Message reply;
  if (sd_bus_get_property(bus, kService, path.c_str(), kServiceInterface, "ExecStart", &e.error,
                          &reply.m, "a(sasbttttuii)") < 0 ||
      sd_bus_message_enter_container(reply.m, 'a', "(sasbttttuii)") < 0) {
    return std::nullopt;
  }
  const char* program = nullptr;
  // Entering returns 0 at the end of an array, so an empty list gives an empty string, which state
  // accepts, while a failed property read above gives none and fails the whole query.
  if (sd_bus_message_enter_container(reply.m, 'r', "sasbttttuii") <= 0 ||
      sd_bus_message_read(reply.m, "s", &program) < 0) {
    return std::string();  // no ExecStart
  }
  // The text belongs to the reply, so it is copied before the reply is released.
  return std::string(program);
}

// What the JobRemoved handler is looking for, and what it found.
struct JobWait {
  std::string job;
  std::optional<std::string> result;
};

// Called from sd_bus_process in run_job's loop. The signal arrives for other units' jobs too, so
// only the one with the awaited object path is taken. Returning 0 lets other handlers see the
// message as well.
int on_job_removed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* wait = static_cast<JobWait*>(userdata);
  uint32_t id = 0;
  const char *job = nullptr, *unit = nullptr, *result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) >= 0 && wait->job == job) {
    wait->result = result;
  }
  return 0;
}

}  // namespace

std::unique_ptr<ServiceManager> ServiceManager::connect() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  // From here the manager owns the connection, so the failure return below closes it too.
  std::unique_ptr<ServiceManager> manager(new ServiceManager(bus));
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  BusError e;
  Message reply;
  // Only a service manager that answers counts: a bus without one is no way to run units.
  if (sd_bus_call_method(bus, kService, kManagerPath, "org.freedesktop.DBus.Peer", "Ping", &e.error,
                         &reply.m, "") < 0) {
    return nullptr;
  }
  return manager;
}

ServiceManager::~ServiceManager() { sd_bus_flush_close_unref(bus_); }

// LoadUnit, unlike a lookup of units already in memory, also works for a unit that has not been
// used yet. It gives a path even when no unit file exists, which is why state checks LoadState.
std::optional<std::string> ServiceManager::unit_path(const std::string& unit) {
  BusError e;
  Message reply;
  const char* path = nullptr;
  if (sd_bus_call_method(bus_, kService, kManagerPath, kManagerInterface, "LoadUnit", &e.error,
                         &reply.m, "s", unit.c_str()) < 0 ||
      sd_bus_message_read(reply.m, "o", &path) < 0) {
    return std::nullopt;
  }
  return std::string(path);
}

// None means a query failed. A unit that is not loaded comes back with only its three states
// filled in, so callers must check load_state before relying on the service fields.
std::optional<UnitState> ServiceManager::state(const std::string& unit) {
  const auto path = unit_path(unit);
  if (!path) return std::nullopt;
  UnitState s;
  const auto load = string_property(bus_, *path, kUnitInterface, "LoadState");
  const auto active = string_property(bus_, *path, kUnitInterface, "ActiveState");
  const auto sub = string_property(bus_, *path, kUnitInterface, "SubState");
  if (!load || !active || !sub) return std::nullopt;
  s.load_state = *load;
  s.active_state = *active;
  s.sub_state = *sub;
  if (s.load_state != "loaded") return s;  // a unit without a file has no service to describe

  // Read as unsigned because that is the property's D-Bus type, then converted to pid_t; 0 means
  // there is no main process.
  uint32_t main_pid = 0;
  const auto result = string_property(bus_, *path, kServiceInterface, "Result");
  const auto program = exec_start_program(bus_, *path);
  if (!result || !program || !trivial_property(bus_, *path, "MainPID", 'u', &main_pid) ||
      !trivial_property(bus_, *path, "ExecMainCode", 'i', &s.exec_main_code) ||
      !trivial_property(bus_, *path, "ExecMainStatus", 'i', &s.exec_main_status)) {
    return std::nullopt;
  }
  s.result = *result;
  s.program = *program;
  s.main_pid = static_cast<pid_t>(main_pid);
  return s;
}

// Returns the job's result word, which is not always success: a job can end as "done" but also as
// "failed" or "canceled", so callers must compare it. On none, *error says why; error must not be
// null.
std::optional<std::string> ServiceManager::run_job(const char* method, const std::string& unit,
                                                   std::chrono::milliseconds timeout,
                                                   std::string* error) {
  // The signal is matched (and asked for) before the job exists, so its end cannot be missed.
  JobWait wait;
  // Declared after wait so that it is destroyed first: the match must be gone before the JobWait
  // its handler writes to.
  Slot match;
  int r = sd_bus_match_signal(bus_, &match.s, kService, kManagerPath, kManagerInterface, "JobRemoved",
                              on_job_removed, &wait);
  BusError e;
  if (r >= 0) {
    Message ignored;
    r = sd_bus_call_method(bus_, kService, kManagerPath, kManagerInterface, "Subscribe", &e.error,
                           &ignored.m, "");
  }
  Message reply;
  const char* job = nullptr;
  if (r >= 0) {
    // In "replace" mode a conflicting job already queued for the unit gives way to this one.
    r = sd_bus_call_method(bus_, kService, kManagerPath, kManagerInterface, method, &e.error, &reply.m,
                           "ss", unit.c_str(), "replace");
  }
  if (r >= 0) r = sd_bus_message_read(reply.m, "o", &job);
  // Each step runs only if the one before succeeded, so r still holds the first failure here.
  if (r < 0) {
    *error = std::string(method) + " " + unit + ": " + e.text(r);
    return std::nullopt;
  }
  // Signals that arrived during the calls above stay queued until sd_bus_process dispatches them,
  // so setting the path now is in time even for a job that ended before its reply was read.
  wait.job = job;

  // The time-out covers only the wait for the job; the calls before it have their own limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!wait.result) {
    r = sd_bus_process(bus_, nullptr);
    // Something was handled, perhaps the awaited signal, so look at the result again before
    // sleeping.
    if (r > 0) continue;
    // Rounded up so that a remainder still counts: 400 ns left becomes 1 µs, where truncation
    // would give 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (r < 0 || left.count() <= 0) break;
    if (sd_bus_wait(bus_, static_cast<uint64_t>(left.count())) < 0) break;
  }
  // Giving up only ends the wait: nothing cancels the job, so the unit may still change state
  // later.
  if (!wait.result) *error = std::string(method) + " " + unit + ": the job did not end in time";
  return wait.result;
}

std::optional<std::string> ServiceManager::start(const std::string& unit,
                                                 std::chrono::milliseconds timeout, std::string* error) {
  return run_job("StartUnit", unit, timeout, error);
}

std::optional<std::string> ServiceManager::stop(const std::string& unit,
                                                std::chrono::milliseconds timeout, std::string* error) {
  return run_job("StopUnit", unit, timeout, error);
}

// Only enables the unit: it neither starts it nor asks the service manager to reload.
bool ServiceManager::enable(const std::string& unit, std::string* error) {
  BusError e;
  Message call, reply;
  int r = sd_bus_message_new_method_call(bus_, &call.m, kService, kManagerPath, kManagerInterface,
                                         "EnableUnitFiles");
  // sd_bus_message_append_strv reads up to a null pointer, hence the second element. The cast only
  // fits its parameter type; the string is not modified.
  char* units[] = {const_cast<char*>(unit.c_str()), nullptr};
  if (r >= 0) r = sd_bus_message_append_strv(call.m, units);
  if (r >= 0) r = sd_bus_message_append(call.m, "bb", 0, 0);  // for good, not forced
  if (r >= 0) r = sd_bus_call(bus_, call.m, kCallTimeoutUsec, &e.error, &reply.m);
  if (r < 0) {
    *error = "EnableUnitFiles " + unit + ": " + e.text(r);
    return false;
  }
  return true;
}

}  // namespace kavren::sysext::linux_manager
