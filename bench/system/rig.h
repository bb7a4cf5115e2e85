// Everything of the camera and the microphone running at once on a private PipeWire with
// WirePlumber, started the way the system starts it: the camera extension and kavren_audiod (as
// their user services), the bench's host (which starts `kavren_cam feed`), the bench's own viewer,
// player and recorder (a LiveClient), and with `viewer_process` a `kavren_view` too. supervise()
// plays the service manager: what ended is started again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera_probe.h"
#include "child_process.h"
#include "live_client.h"
#include "pipewire_instance.h"
#include "sound_probe.h"

namespace kavren::bench {

struct Programs {
  std::string self, extension, cam, view, audiod, bundle;
};

struct RigOptions {
  int width = 1280, height = 720, fps = 30;
  bool viewer_process = false;
};

class Rig {
 public:
  Rig(Programs programs, RigOptions options);
  // Stops the host (its tool and region first), the viewer, the daemons, then PipeWire.
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Starts everything; false with `error` set when a part did not come up.
  bool start(std::string& error);
  // Starts again the extension, kavren_audiod, the host and the viewer when they have ended.
  void supervise();

  test::PipeWireInstance& pipewire() { return *pipewire_; }
  CameraProbe& camera() { return camera_; }
  SoundProbe& sound() { return sound_; }
  test::ChildProcess& extension() { return *extension_; }
  test::ChildProcess& audiod() { return *audiod_; }
  test::ChildProcess& host() { return *host_; }
  test::ChildProcess* viewer() { return viewer_.get(); }
  const LiveClient& client() const { return *client_; }

  bool start_extension();
  bool start_audiod();
  // A new host; waits until it names its region. False when it named none within 10 s.
  bool start_host();

  // The current host's region ("/NAME"), and the tool running on it (-1 when none runs).
  const std::string& region() const { return region_; }
  pid_t feed_pid() const;
  // How often the host has started its tool so far, and when it last did (CLOCK_MONOTONIC ns).
  int tool_starts() const;
  uint64_t last_tool_start() const;
  // Objects in /dev/shm named by any host of this rig other than the current region.
  std::vector<std::string> regions_left() const;
  // What supervise() started again since the rig started: programs that ended by themselves.
  struct Restarts {
    int extension = 0, audiod = 0, host = 0, viewer = 0;
  };
  const Restarts& restarts() const { return restarts_; }
  // The last lines of every program's output, for a report of what went wrong.
  std::string logs() const;

 private:
  Programs programs_;
  RigOptions options_;
  std::string prefix_, region_;
  std::unique_ptr<test::PipeWireInstance> pipewire_;
  std::unique_ptr<test::ChildProcess> extension_, audiod_, host_, viewer_;
  Restarts restarts_;
  CameraProbe camera_;
  SoundProbe sound_;
  std::unique_ptr<LiveClient> client_;
};

}  // namespace kavren::bench
