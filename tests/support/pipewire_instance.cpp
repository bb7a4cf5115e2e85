/*
 * Brings up a private PipeWire server, optionally followed by a session bus and WirePlumber,
 * inside one owned folder, and tears it all down again. The constructor makes the folder and sets
 * the environment before it starts any process, because the children and the tools find the server
 * through that environment. Each start step spawns a child and then polls until it is ready or has
 * ended; the first step that fails leaves its message in error_, which is also what ok() reads.
 * The bus is kept across server restarts until the destructor stops it.
 */
#include "pipewire_instance.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "owned_folder.h"

namespace kavren::test {

namespace {

// Applies to each wait on its own: a first start waits for the server, the bus and WirePlumber in
// turn, so it can take about 60 seconds.
constexpr auto kReadyLimit = std::chrono::seconds(20);

}  // namespace

PipeWireInstance::PipeWireInstance(Options options) : options_(options) {
  root_ = make_owned_folder("pw");
  if (root_.empty()) {
    error_ = "cannot make a folder for the private PipeWire";
    return;
  }
  runtime_dir_ = root_ + "/run";
  for (const char* sub : {"/run", "/state", "/config", "/data"}) mkdir((root_ + sub).c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  // Either variable would take precedence over XDG_RUNTIME_DIR's default socket and lead clients
  // to another server.
  unsetenv("PIPEWIRE_REMOTE");
  unsetenv("PIPEWIRE_RUNTIME_DIR");
  start_server();
}

PipeWireInstance::~PipeWireInstance() {
  // The processes end before the folder goes, since they keep their socket and state files in it.
  stop_server();
  if (bus_) bus_->stop();
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

// Checks `ready` before the deadline, so a condition that already holds costs no sleep. The
// callers' conditions also turn true when their child has ended, so true means only that waiting
// is over; they check running() afterwards.
bool PipeWireInstance::wait_until(const std::function<bool()>& ready, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = std::string(what) + " did not become ready\n" + logs();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool PipeWireInstance::start_server() {
  error_.clear();
  if (!start_pipewire()) return false;
  return !options_.session_manager || start_wireplumber();
}

bool PipeWireInstance::start_pipewire() {
  const std::string program = find_program("pipewire");
  if (program.empty()) {
    error_ = "pipewire is not installed";
    return false;
  }
  pipewire_ = ChildProcess::start({program});
  if (!pipewire_) {
    error_ = "cannot start pipewire";
    return false;
  }
  const std::string socket = runtime_dir_ + "/pipewire-0";
  // The socket file can exist before the server answers, so a successful pw-cli call decides;
  // testing the file first avoids spawning the tool too early. If the server ended instead, the
  // comma expression stores the message and yields false.
  return wait_until(
      [&] {
        if (!pipewire_->running()) return true;  // reported below
        bool ok = false;
        if (access(socket.c_str(), F_OK) == 0) tool({"pw-cli", "info", "0"}, &ok);
        return ok;
      },
      "pipewire") &&
         (pipewire_->running() || (error_ = "pipewire ended at start\n" + logs(), false));
}

// WirePlumber needs a D-Bus session bus. The bus is started here as this process's own child,
// not through dbus-run-session, whose bus and child would outlive a test process that was killed.
bool PipeWireInstance::start_bus() {
  const std::string socket = root_ + "/bus";
  // With --nofork the daemon stays this process's direct child, so running() and stop() act on the
  // daemon itself.
  bus_ = ChildProcess::start(
      {find_program("dbus-daemon"), "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket});
  if (!bus_) {
    error_ = "cannot start dbus-daemon";
    return false;
  }
  return wait_until([&] { return !bus_->running() || access(socket.c_str(), F_OK) == 0; }, "the session bus") &&
         (bus_->running() || (error_ = "dbus-daemon ended at start\n" + logs(), false));
}

bool PipeWireInstance::start_wireplumber() {
  // After a server restart the bus from the first start is used again.
  if (!bus_ && !start_bus()) return false;
  wireplumber_ = ChildProcess::start({find_program("wireplumber")},
                                     {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + root_ + "/bus"});
  if (!wireplumber_) {
    error_ = "cannot start wireplumber";
    return false;
  }
  return wait_until(
      [&] {
        if (!wireplumber_->running()) return true;
        // WirePlumber counts as ready once the metadata object named "default" is listed by the
        // server, not merely when its process runs.
        return tool({"pw-cli", "ls", "Metadata"}).find("metadata.name = \"default\"") != std::string::npos;
      },
      "wireplumber") &&
         (wireplumber_->running() || (error_ = "wireplumber ended at start\n" + logs(), false));
}

void PipeWireInstance::kill_session_manager() {
  // The server and the bus are left alone, so start_session_manager() can attach a new one to
  // them.
  if (wireplumber_) wireplumber_->signal(SIGKILL);
  wireplumber_.reset();
}

bool PipeWireInstance::start_session_manager() {
  error_.clear();
  return start_wireplumber();
}

void PipeWireInstance::stop_server() {
  if (wireplumber_) wireplumber_->stop();
  wireplumber_.reset();
  if (pipewire_) pipewire_->stop();
  pipewire_.reset();
  std::error_code ignored;
  // A leftover socket file would satisfy the access() check in start_pipewire() before the new
  // server has made its own.
  std::filesystem::remove(runtime_dir_ + "/pipewire-0", ignored);
  std::filesystem::remove(runtime_dir_ + "/pipewire-0.lock", ignored);
}

std::string PipeWireInstance::tool(const std::vector<std::string>& args, bool* ok) const {
  std::vector<std::string> argv = args;
  // `args` must not be empty. The name is resolved here because run_process() does not search
  // PATH.
  argv[0] = find_program(args[0]);
  if (argv[0].empty()) {
    if (ok != nullptr) *ok = false;
    return "";
  }
  const ProcessResult result = run_process(argv);
  if (ok != nullptr) *ok = result.exit_code == 0;
  return result.out;
}

bool PipeWireInstance::add_fake_camera(const std::string& node_name, const std::string& object_path,
                                       const std::string& extra_props) const {
  bool ok = false;
  // The values are pasted into the SPA JSON unquoted, so each name must be a single plain word.
  // object.linger keeps the node after pw-cli disconnects.
  tool({"pw-cli", "create-node", "adapter",
        "{ library.name=videotestsrc/libspa-videotestsrc factory.name=videotestsrc node.name=" + node_name +
            " media.class=Video/Source object.path=" + object_path + " object.linger=true " + extra_props + " }"},
       &ok);
  // pw-cli exits 0 even when the node could not be made: look for it.
  return ok && tool({"pw-cli", "ls", "Node"}).find("node.name = \"" + node_name + "\"") != std::string::npos;
}

bool PipeWireInstance::remove_node(const std::string& node_name) const {
  // `pw-cli destroy` takes an id or a name-matching property.
  bool ok = false;
  tool({"pw-cli", "destroy", node_name}, &ok);
  return ok;
}

// Covers only the children held at the moment of the call: after stop_server() just the bus is
// left, so take the logs before stopping.
std::string PipeWireInstance::logs() const {
  std::string text;
  if (pipewire_) text += "--- pipewire:\n" + pipewire_->err();
  if (wireplumber_) text += "--- wireplumber:\n" + wireplumber_->err() + wireplumber_->out();
  if (bus_) text += "--- dbus-daemon:\n" + bus_->err();
  return text;
}

}  // namespace kavren::test
