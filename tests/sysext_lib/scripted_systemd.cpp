/*
 * Runs a private D-Bus daemon and answers on it as org.freedesktop.systemd1, out of a table of
 * units that the test fills in. The constructor writes the bus configuration, starts the daemon,
 * points the environment at it, registers the handlers and starts one thread; a step found to fail
 * sets error_ and ends construction early. From then on the thread runs the handlers while the
 * test calls the public methods, so units_, calls_ and next_job_ are used only under mutex_.
 * StartUnit and StopUnit change the unit's state before finish_job answers, so a client that has
 * seen the job end reads the new state.
 */
#include "scripted_systemd.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <fstream>

#include "eventually.h"

namespace fs = std::filesystem;

namespace kavren::test {

namespace {

constexpr char kName[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitPrefix[] = "/org/freedesktop/systemd1/unit";

// A bus of our own: no service files (nothing is started on demand), anyone may own any name.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Escapes the unit name into one path element below kUnitPrefix; property() reverses it with the
// same prefix, so the two must stay in step. If encoding fails, the bare prefix is returned, which
// names no unit. sd-bus allocates the path, hence the free().
std::string unit_path(const std::string& unit) {
  char* path = nullptr;
  if (sd_bus_path_encode(kUnitPrefix, unit.c_str(), &path) < 0) return kUnitPrefix;
  std::string out(path);
  free(path);
  return out;
}

}  // namespace

ScriptedSystemd::ScriptedSystemd(bool serve) {
  std::string templ = (fs::temp_directory_path() / "kavren-bus-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer. dir_
  // is set only after it succeeds, and the destructor removes nothing while dir_ is empty.
  if (mkdtemp(templ.data()) == nullptr) {
    error_ = "cannot make a folder for the bus";
    return;
  }
  dir_ = templ;
  const std::string socket = dir_ + "/bus";
  std::string config = kBusConfig;
  // 8 is the length of the @SOCKET@ marker.
  config.replace(config.find("@SOCKET@"), 8, socket);
  // The temporary stream is closed at the end of this statement, so the whole file is written
  // before the daemon is started to read it.
  std::ofstream(dir_ + "/bus.conf") << config;
  // It prints its address once it accepts connections.
  daemon_ = ChildProcess::start(
      {"/usr/bin/dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + dir_ + "/bus.conf"});
  // The wait also ends when the daemon exits, so a failed start does not use up the whole
  // time-out. That is why running() is asked once more: output alone does not prove that the
  // daemon is still there.
  if (!daemon_ || !eventually([&] { return !daemon_->out().empty() || !daemon_->running(); }) ||
      !daemon_->running()) {
    error_ = "dbus-daemon did not start: " + (daemon_ ? daemon_->err() : std::string());
    return;
  }
  // A non-empty address_ also tells the destructor that the environment variable was changed, so
  // it is set only once nothing but the setenv below remains to be done.
  address_ = "unix:path=" + socket;
  // The old value is copied before setenv replaces it, because the pointer from getenv may not
  // outlive that call. had_address_ keeps a variable that was set but empty apart from one that
  // was not set.
  if (const char* previous = getenv("DBUS_SESSION_BUS_ADDRESS")) {
    had_address_ = true;
    previous_address_ = previous;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (!serve) return;

  // sd-bus keeps a pointer to a vtable rather than a copy, so these tables are static and outlive
  // every connection. The handlers are static members and get the object back through the userdata
  // pointer, which is this.
  static const sd_bus_vtable manager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("LoadUnit", "s", "o", &ScriptedSystemd::load_unit, 0),
      SD_BUS_METHOD("StartUnit", "ss", "o", &ScriptedSystemd::start_unit, 0),
      SD_BUS_METHOD("StopUnit", "ss", "o", &ScriptedSystemd::stop_unit, 0),
      SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", &ScriptedSystemd::enable_unit_files, 0),
      SD_BUS_METHOD("Subscribe", "", "", &ScriptedSystemd::subscribe, 0),
      SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
      SD_BUS_VTABLE_END,
  };
  // All properties share one getter, which tells them apart by name. Offset 0 hands it the
  // userdata pointer unchanged.
  static const sd_bus_vtable unit[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LoadState", "s", &ScriptedSystemd::property, 0, 0),
      SD_BUS_PROPERTY("ActiveState", "s", &ScriptedSystemd::property, 0, 0),
      SD_BUS_PROPERTY("SubState", "s", &ScriptedSystemd::property, 0, 0),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable service[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("MainPID", "u", &ScriptedSystemd::property, 0, 0),
      SD_BUS_PROPERTY("Result", "s", &ScriptedSystemd::property, 0, 0),
      SD_BUS_PROPERTY("ExecMainCode", "i", &ScriptedSystemd::property, 0, 0),
      SD_BUS_PROPERTY("ExecMainStatus", "i", &ScriptedSystemd::property, 0, 0),
      SD_BUS_PROPERTY("ExecStart", "a(sasbttttuii)", &ScriptedSystemd::property, 0, 0),
      SD_BUS_VTABLE_END,
  };
  // The chain stops at the first failure. The fallback tables answer for every path below
  // kUnitPrefix, so units need no registration of their own. The name is requested last, so
  // whoever sees it owned finds the objects already in place.
  if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
      sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
      sd_bus_add_object_vtable(bus_, nullptr, kManagerPath, kManagerInterface, manager, this) < 0 ||
      sd_bus_add_fallback_vtable(bus_, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit", unit,
                                 nullptr, this) < 0 ||
      sd_bus_add_fallback_vtable(bus_, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Service",
                                 service, nullptr, this) < 0 ||
      sd_bus_request_name(bus_, kName, 0) < 0) {
    error_ = "cannot serve " + std::string(kName) + " on the private bus";
    return;
  }
  // The connection belongs to this thread from here on: the constructor uses bus_ only before this
  // line and the destructor only after the join, since an sd_bus object must not be used by two
  // threads at once.
  thread_ = std::thread([this] { this->serve(); });
}

// Also cleans up after a constructor that returned early, so each step first checks that there is
// something to undo. The thread is joined before bus_ is closed because serve() still uses it, and
// the daemon is stopped before the folder with its socket is removed.
ScriptedSystemd::~ScriptedSystemd() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  if (!address_.empty()) {
    if (had_address_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_.c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  daemon_.reset();  // stopped and reaped
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void ScriptedSystemd::serve() {
  while (!stop_) {
    // A positive result means that something was handled and more may be queued, so the loop waits
    // only after a 0. A negative one means the connection failed, and the thread ends.
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    // The time is in microseconds: 20'000 is 20 ms, about the longest an idle thread takes to see
    // stop_.
    sd_bus_wait(bus_, 20'000);  // short, so that the destructor is noticed
  }
}

void ScriptedSystemd::add_unit(const std::string& name, const Unit& unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding a name again replaces its script but keeps its current state, such as active, until the
  // next start or stop.
  State& s = units_[name];
  s.unit = unit;
  s.known = true;
}

void ScriptedSystemd::set_running(const std::string& name, bool running) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A name that was never added gets an entry here, but known stays false, so it still reads as
  // not found. Result, exit fields and main_pid keep the values of the last start or stop.
  State& s = units_[name];
  s.active = running ? "active" : "failed";
  s.sub = running ? "running" : "failed";
}

std::vector<std::string> ScriptedSystemd::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int ScriptedSystemd::subscribe(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

int ScriptedSystemd::load_unit(sd_bus_message* m, void*, sd_bus_error*) {
  const char* name = nullptr;
  const int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  // The name is not looked up: an unknown unit gets a path too, and the client learns from
  // LoadState "not-found" that there is no such unit.
  return sd_bus_reply_method_return(m, "o", unit_path(name).c_str());
}

// Answers the job's call with its path, then says it ended, in that order.
int ScriptedSystemd::finish_job(sd_bus_message* m, const std::string& unit, const std::string& call,
                                const std::string& result) {
  uint32_t id = 0;
  {
    // The mutex is not recursive, so callers must have released it. The call is recorded before
    // the reply goes out, so a client that has its answer finds it in calls(). The first job has
    // id 1 and the path /org/freedesktop/systemd1/job/1.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    id = next_job_++;
  }
  const std::string job = std::string(kManagerPath) + "/job/" + std::to_string(id);
  int r = sd_bus_reply_method_return(m, "o", job.c_str());
  if (r >= 0) {
    r = sd_bus_emit_signal(sd_bus_message_get_bus(m), kManagerPath, kManagerInterface, "JobRemoved",
                           "uoss", id, job.c_str(), unit.c_str(), result.c_str());
  }
  return r;
}

int ScriptedSystemd::start_unit(sd_bus_message* m, void* self, sd_bus_error* e) {
  auto* sd = static_cast<ScriptedSystemd*>(self);
  const char *name = nullptr, *mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  std::string result = "done";
  {
    std::lock_guard<std::mutex> lock(sd->mutex_);
    State& s = sd->units_[name];
    // An unknown unit gets an error and no job, so finish_job is not reached and the call is
    // recorded here instead.
    if (!s.known) {
      sd->calls_.push_back(std::string("StartUnit ") + name + " " + mode);
      return sd_bus_error_setf(e, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
    }
    // Clears what an earlier start left, then assumes failure; the cases below change only what
    // differs. The local result is the job's result, sent with JobRemoved, while s.result is the
    // service's Result property.
    s.main_pid = 0;
    s.exec_code = 0;
    s.exec_status = 0;
    s.active = s.sub = "failed";
    result = "failed";
    switch (s.unit.start) {
      case Start::kReady:
        s.active = "active";
        s.sub = "running";
        s.result = "success";
        s.main_pid = s.unit.main_pid;
        result = "done";
        break;
      // With code 3 the job ends as "failed", ExecMainCode reads CLD_EXITED and ExecMainStatus
      // reads 3.
      case Start::kExit:
        s.result = "exit-code";
        s.exec_code = CLD_EXITED;
        s.exec_status = s.unit.code;
        break;
      case Start::kSignal:
        s.result = "signal";
        s.exec_code = CLD_KILLED;
        s.exec_status = s.unit.code;
        break;
      case Start::kTimeout:
        s.result = "timeout";
        s.exec_code = CLD_KILLED;
        s.exec_status = SIGTERM;
        break;
      // The program never ran, so the exit fields stay 0 and s.result keeps its earlier value;
      // only the job's result names the cause.
      case Start::kDependency:
        s.active = "inactive";
        s.sub = "dead";
        result = "dependency";
        break;
    }
  }
  return sd->finish_job(m, name, std::string("StartUnit ") + name + " " + mode, result);
}

int ScriptedSystemd::stop_unit(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* sd = static_cast<ScriptedSystemd*>(self);
  const char *name = nullptr, *mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  {
    std::lock_guard<std::mutex> lock(sd->mutex_);
    State& s = sd->units_[name];
    // A failed unit stays failed when stopped, and its result and exit fields are kept, so a
    // client can still read why the start failed after it has asked for the stop.
    if (s.active != "failed") {
      s.active = "inactive";
      s.sub = "dead";
    }
    s.main_pid = 0;
  }
  return sd->finish_job(m, name, std::string("StopUnit ") + name + " " + mode, "done");
}

int ScriptedSystemd::enable_unit_files(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* sd = static_cast<ScriptedSystemd*>(self);
  char** names = nullptr;
  // Reads only the list of names; the two booleans that follow it are left unread. The list and
  // each string in it are allocated for the caller, and the loop frees the strings as it goes.
  int r = sd_bus_message_read_strv(m, &names);
  if (r < 0) return r;
  std::string call = "EnableUnitFiles";
  for (char** n = names; n != nullptr && *n != nullptr; ++n) {
    call += std::string(" ") + *n;
    free(*n);
  }
  free(names);
  {
    std::lock_guard<std::mutex> lock(sd->mutex_);
    sd->calls_.push_back(call);
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  // The reply says true with an empty list of changes. The r >= 0 checks carry the first error
  // through to the return, and the reply is released either way.
  if (r >= 0) r = sd_bus_message_append(reply, "b", 1);
  if (r >= 0) r = sd_bus_message_append(reply, "a(sss)", 0);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int ScriptedSystemd::property(sd_bus*, const char* path, const char*, const char* property,
                              sd_bus_message* reply, void* self, sd_bus_error*) {
  auto* sd = static_cast<ScriptedSystemd*>(self);
  char* decoded = nullptr;
  // 0 means that the path is not below the prefix and a negative value is an error; in both cases
  // there is no name to look up.
  if (sd_bus_path_decode(path, kUnitPrefix, &decoded) <= 0) return -ENOENT;
  const std::string name(decoded);
  free(decoded);
  std::lock_guard<std::mutex> lock(sd->mutex_);
  // Looks before it reads, so asking about an unknown unit adds no entry: the default State
  // answers "not-found", "inactive" and "dead".
  const State s = sd->units_.count(name) != 0 ? sd->units_.at(name) : State{};
  const std::string p = property;
  if (p == "LoadState") return sd_bus_message_append(reply, "s", s.known ? "loaded" : "not-found");
  if (p == "ActiveState") return sd_bus_message_append(reply, "s", s.active.c_str());
  if (p == "SubState") return sd_bus_message_append(reply, "s", s.sub.c_str());
  if (p == "MainPID") return sd_bus_message_append(reply, "u", static_cast<uint32_t>(s.main_pid));
  if (p == "Result") return sd_bus_message_append(reply, "s", s.result.c_str());
  if (p == "ExecMainCode") return sd_bus_message_append(reply, "i", s.exec_code);
  if (p == "ExecMainStatus") return sd_bus_message_append(reply, "i", s.exec_status);
  // ExecStart: one entry for the program, with no run of it to report.
  int r = sd_bus_message_open_container(reply, 'a', "(sasbttttuii)");
  if (r >= 0 && !s.unit.program.empty()) {
    const char* program = s.unit.program.c_str();
    // The arguments must match the signature one by one: the path, an argv of 1 string, a boolean,
    // four 64-bit times, a pid and two ints. The casts matter because a plain 0 would be passed
    // through the variable arguments as an int, too narrow for a 't'.
    r = sd_bus_message_append(reply, "(sasbttttuii)", program, 1, program, 0, uint64_t{0}, uint64_t{0},
                              uint64_t{0}, uint64_t{0}, uint32_t{0}, 0, 0);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

}  // namespace kavren::test
