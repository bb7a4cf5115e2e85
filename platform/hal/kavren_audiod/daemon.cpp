/*
 * Runs the plug-in daemon and the command that talks to it. serve() connects to PipeWire, opens a
 * service per bundle, then adds the control socket, the readiness report and the session manager
 * watch, which all work on the same list of services, and runs the loop until a signal or a lost
 * connection. control_command() builds one request line, sends it over the control socket and
 * turns the answer into output and an exit code.
 */
#include "daemon.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <memory>

#include <kavren/core/service_notify.h>
#include <kavren/pipewire/connection.h>
#include <kavren/pipewire/loop.h>

#include "control_socket.h"
#include "plugin_folders.h"
#include "plugin_service.h"
#include "property_requests.h"
#include "session_manager_watch.h"

namespace kavren::audiod {
namespace {

// The daemon on its connection: losing the server, or any error of the connection itself, ends
// the daemon with an error, so that its service manager starts it again: a daemon that stayed
// would serve without its nodes.
struct Daemon final : pipewire::Connection::Listener {
  // Declared before the connection, which is built on it and so must be destroyed first.
  pipewire::MainLoop loop{SIGINT, SIGTERM};
  // The data thread runs every device's IO cycles: real-time where the system allows it.
  pipewire::Connection connection{loop, *this, pipewire::Connection::Registry::kFollowed,
                                  pipewire::Connection::DataThread::kRealTime};
  int exit_code = 0;
  std::vector<std::unique_ptr<PlugInService>> services;
  std::unique_ptr<ControlServer> control;
  bool ready_told = false;
  std::unique_ptr<SessionManagerWatch> session_manager;

  // The watch and the control socket go first because their callbacks walk the services; the
  // services go before the connection and loop they were opened with, which are destroyed after
  // this body.
  ~Daemon() {
    session_manager.reset();
    control.reset();
    services.clear();
  }

  void global_added(uint32_t id, const char* type, const pipewire::Properties& props) override {
    // The watch is made last in serve() and dropped first in the destructor, so it is null for
    // part of the daemon's life.
    if (session_manager) session_manager->global_added(id, type, props);
  }
  void global_removed(uint32_t id) override {
    if (session_manager) session_manager->global_removed(id);
  }
  void connection_lost(int res, const char* message) override {
    // PipeWire reports errors as negative errno values, hence the sign change for strerror.
    std::fprintf(stderr, "kavren_audiod: PipeWire: %s (%s)\n", message != nullptr ? message : "error",
                 std::strerror(-res));
    // Read by serve() once the loop has returned; after a signal it is still 0.
    exit_code = 1;
    loop.quit();
  }
};

bool connect(Daemon& daemon) {
  if (!daemon.loop.valid()) return false;
  return daemon.connection.connect();
}

void open_services(Daemon& daemon, const std::vector<std::string>& bundles) {
  const std::string states = state_folder();
  for (const std::string& bundle : bundles) {
    std::string error;
    auto service = PlugInService::open(bundle, daemon.loop.loop(), daemon.connection.core(), states, &error);
    if (!service) {
      // One bundle that fails to open does not stop the others; serve() gives up only when none is
      // left.
      std::fprintf(stderr, "kavren_audiod: skipping %s: %s\n", bundle.c_str(), error.c_str());
      continue;
    }
    service->refresh();
    daemon.services.push_back(std::move(service));
  }
}

// The service manager hears that the daemon serves once the server has every node of every
// served device, so that whatever it starts next finds the microphone.
void tell_ready_once_published(Daemon& daemon) {
  const auto all_published = [&daemon] {
    return std::all_of(daemon.services.begin(), daemon.services.end(),
                       [](const auto& service) { return service->published(); });
  };
  const auto check = [&daemon, all_published] {
    // Runs at every publication, but the flag lets only the first complete one through, so nodes
    // made again later do not report readiness twice.
    if (daemon.ready_told || !all_published()) return;
    daemon.ready_told = true;
    core::notify_ready();
  };
  for (const auto& service : daemon.services) service->on_published(check);
  // A service may have been published before its callback was set, so the state is also checked
  // once here.
  check();
}

// A new session manager is given nodes made for it (session_manager_watch.h says why).
void watch_session_manager(Daemon& daemon) {
  daemon.session_manager = std::make_unique<SessionManagerWatch>([&daemon] {
    std::fprintf(stderr, "kavren_audiod: a session manager started again; the nodes are made anew for it\n");
    for (const auto& service : daemon.services) service->republish();
  });
}

void open_control(Daemon& daemon) {
  std::string error;
  daemon.control = ControlServer::open(
      daemon.loop.loop(), control_socket_path(),
      [&daemon](const std::string& request) {
        // Gathered anew for each request; the pointers are borrowed from daemon.services.
        std::vector<PlugInService*> services;
        for (const auto& service : daemon.services) services.push_back(service.get());
        return answer_request(request, services);
      },
      &error);
  // Not fatal: the plug-ins are served without a control socket.
  if (!daemon.control) std::fprintf(stderr, "kavren_audiod: no control socket: %s\n", error.c_str());
}

}  // namespace

int serve(const std::vector<std::string>& named) {
  const std::vector<std::string> bundles = named.empty() ? find_bundles(plugin_folders()) : named;
  // Kept outside the inner block, so the whole daemon is torn down before the code is returned.
  int code = 0;
  {
    Daemon daemon;
    if (!connect(daemon)) {
      std::fprintf(stderr, "kavren_audiod: cannot connect to PipeWire\n");
      code = 1;
    } else {
      open_services(daemon, bundles);
      if (daemon.services.empty()) {
        std::fprintf(stderr, "kavren_audiod: no plug-in to serve\n");
        code = 1;
      } else {
        open_control(daemon);
        tell_ready_once_published(daemon);
        watch_session_manager(daemon);
        daemon.loop.run();
        code = daemon.exit_code;
      }
    }
  }
  return code;
}

// args[0] is the command itself, so args must not be empty. For example, set --scope outp 2 volm
// 0.5 becomes the request "set - 2 outp volm 0.5", with "-" standing where no bundle was named.
int control_command(const std::vector<std::string>& args) {
  std::string bundle = "-", scope = "glob";
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    // An option in last place has no value to take and is counted as a positional argument.
    if ((args[i] == "--bundle" || args[i] == "--scope") && i + 1 < args.size()) {
      (args[i] == "--bundle" ? bundle : scope) = args[i + 1];
      ++i;
    } else {
      positional.push_back(args[i]);
    }
  }
  const size_t wanted = args[0] == "set" ? 3 : 2;
  if (positional.size() != wanted) {
    std::fprintf(stderr, "kavren_audiod: %s takes OBJECT SELECTOR%s\n", args[0].c_str(), wanted == 3 ? " VALUE" : "");
    // Wrong usage returns 2, a failed request 1.
    return 2;
  }
  std::string request = args[0] + " " + bundle + " " + positional[0] + " " + scope + " " + positional[1];
  if (wanted == 3) request += " " + positional[2];
  const std::string answer = control_request(control_socket_path(), request);
  if (answer.empty()) {
    std::fprintf(stderr, "kavren_audiod: no daemon answers at %s\n", control_socket_path().c_str());
    return 1;
  }
  if (answer.starts_with("ok")) {
    // Skips "ok" and the character after it: "ok 0.5" prints 0.5, and a bare "ok" prints nothing.
    if (answer.size() > 3) std::printf("%s\n", answer.c_str() + 3);
    return 0;
  }
  std::fprintf(stderr, "kavren_audiod: %s\n", answer.c_str());
  return 1;
}

}  // namespace kavren::audiod
