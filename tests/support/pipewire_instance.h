// A private PipeWire server (and, for audio and automatic links, a WirePlumber session manager)
// for one integration test. It lives in folders of its own, so tests run side by side without
// meeting, and it points this process's environment at itself, so the test, the PipeWire clients
// it makes and every program it starts afterwards reach this server and no other.
// Every process of the instance (the server, the session manager and the D-Bus bus it needs) is a
// child of the test process and is killed by the kernel when the test process dies, however it
// dies; the folders of a test process that was killed are removed by the next instance made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "process.h"

namespace kavren::test {

class PipeWireInstance {
 public:
  struct Options {
    bool session_manager = true;  // WirePlumber; audio nodes get no ports without it
  };
  PipeWireInstance() : PipeWireInstance(Options{}) {}
  explicit PipeWireInstance(Options options);
  // Stops the session manager, then the server, and removes the folders.
  ~PipeWireInstance();
  PipeWireInstance(const PipeWireInstance&) = delete;
  PipeWireInstance& operator=(const PipeWireInstance&) = delete;

  // Whether the server (and the session manager) came up; error() says what did not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The private folders: XDG_RUNTIME_DIR (holds the socket), XDG_STATE_HOME, XDG_CONFIG_HOME.
  const std::string& root() const { return root_; }
  const std::string& runtime_dir() const { return runtime_dir_; }

  // Ends the server (and the session manager) as a crash would look to its clients, and starts
  // both again in the same folders; true when they are ready again.
  void stop_server();
  bool start_server();
  // Kills the session manager (SIGKILL), as a crash would end it; its links go with it. Then
  // starts a new one; true when it is ready again.
  void kill_session_manager();
  bool start_session_manager();

  // Runs a PipeWire command-line tool (pw-cli, pw-link, ...) against this server and returns its
  // standard output; `ok` reports its exit status 0.
  std::string tool(const std::vector<std::string>& args, bool* ok = nullptr) const;

  // A video test source node, as a camera is published: name, object path, extra properties
  // ("key=value" in SPA JSON). Lingers until removed or the server ends. For listing only: the
  // server's test source stops for good when it runs out of buffers on a loaded machine, so a
  // test that needs frames takes a test camera process instead.
  bool add_fake_camera(const std::string& node_name, const std::string& object_path,
                       const std::string& extra_props = "") const;
  // Destroys the node with that name; true when there was one.
  bool remove_node(const std::string& node_name) const;
  // The logs of the server, the session manager and its bus, for a failing test's message.
  std::string logs() const;
  // The processes, while they run (-1 otherwise).
  pid_t server_pid() const { return pipewire_ ? pipewire_->pid() : -1; }
  pid_t session_manager_pid() const { return wireplumber_ ? wireplumber_->pid() : -1; }

 private:
  bool start_pipewire();
  bool start_bus();
  bool start_wireplumber();
  bool wait_until(const std::function<bool()>& ready, const char* what);

  Options options_;
  std::string root_, runtime_dir_, error_;
  std::unique_ptr<ChildProcess> pipewire_;
  std::unique_ptr<ChildProcess> bus_;  // the session bus WirePlumber needs, for the instance's life
  std::unique_ptr<ChildProcess> wireplumber_;
};

}  // namespace kavren::test
