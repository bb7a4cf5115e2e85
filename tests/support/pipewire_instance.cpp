#include "pipewire_instance.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "process.h"

namespace kavren::test {

namespace {

constexpr auto kReadyLimit = std::chrono::seconds(20);

// The state letter of /proc/PID/stat ('Z' for a zombie), or 0 when there is no such process.
char process_state(pid_t pid) {
  const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
  return stat[close_paren + 2];
}

}  // namespace

bool process_alive(pid_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

PipeWireInstance::PipeWireInstance(Options options) : options_(options) {
  char root_template[] = "/tmp/kavren-pw-XXXXXX";
  if (mkdtemp(root_template) == nullptr) {
    error_ = "cannot make a folder for the private PipeWire";
    return;
  }
  root_ = root_template;
  runtime_dir_ = root_ + "/run";
  for (const char* sub : {"/run", "/state", "/config", "/data"}) mkdir((root_ + sub).c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  unsetenv("PIPEWIRE_REMOTE");
  unsetenv("PIPEWIRE_RUNTIME_DIR");
  start_server();
}

PipeWireInstance::~PipeWireInstance() {
  stop_server();
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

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

bool PipeWireInstance::start_wireplumber() {
  // WirePlumber needs a D-Bus session bus; its PID is kept so that it can be stopped first and
  // dbus-run-session then ends by itself together with its bus.
  const std::string pid_file = root_ + "/wireplumber.pid";
  std::filesystem::remove(pid_file);
  dbus_session_ = ChildProcess::start(
      {find_program("dbus-run-session"), "--", "sh", "-c", "echo $$ >'" + pid_file + "'; exec wireplumber"});
  if (!dbus_session_) {
    error_ = "cannot start dbus-run-session";
    return false;
  }
  if (!wait_until([&] { return !dbus_session_->running() || !read_text_file(pid_file).empty(); },
                  "wireplumber"))
    return false;
  wireplumber_pid_ = std::atoi(read_text_file(pid_file).c_str());
  return wait_until(
      [&] {
        if (!dbus_session_->running()) return true;
        return tool({"pw-cli", "ls", "Metadata"}).find("metadata.name = \"default\"") != std::string::npos;
      },
      "wireplumber") &&
         (dbus_session_->running() || (error_ = "wireplumber ended at start\n" + logs(), false));
}

void PipeWireInstance::stop_wireplumber(int signal) {
  if (!dbus_session_) return;
  if (wireplumber_pid_ > 0 && process_alive(wireplumber_pid_)) kill(wireplumber_pid_, signal);
  // dbus-run-session stops its bus once its child is gone; signalling it early would orphan it.
  if (!dbus_session_->wait(std::chrono::seconds(10))) dbus_session_->stop();
  wireplumber_pid_ = -1;
  dbus_session_.reset();
}

void PipeWireInstance::kill_session_manager() { stop_wireplumber(SIGKILL); }

bool PipeWireInstance::start_session_manager() {
  error_.clear();
  return start_wireplumber();
}

void PipeWireInstance::stop_server() {
  stop_wireplumber(SIGTERM);
  if (pipewire_) pipewire_->stop();
  pipewire_.reset();
  std::error_code ignored;
  std::filesystem::remove(runtime_dir_ + "/pipewire-0", ignored);
  std::filesystem::remove(runtime_dir_ + "/pipewire-0.lock", ignored);
}

std::string PipeWireInstance::tool(const std::vector<std::string>& args, bool* ok) const {
  std::vector<std::string> argv = args;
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

std::string PipeWireInstance::logs() const {
  std::string text;
  if (pipewire_) text += "--- pipewire:\n" + pipewire_->err();
  if (dbus_session_) text += "--- wireplumber:\n" + dbus_session_->err() + dbus_session_->out();
  return text;
}

}  // namespace kavren::test
